/*
 * Drives the thread step of the org board, and the helpers that shape worked, undispatched and
 * held rows, against fakes, and pins their results and error texts. A step test fills a
 * ThreadedInputs, sets a deadline just for the sources it is about, passes a JSON object for the
 * source entries and inspects the returned reads. Readers are replaced through callbacks in the
 * inputs, through fake `jiv-py` and `gh` programs found by way of the environment, or through the
 * process-wide needs collection, which its test resets at the end. The row tests start no step and
 * pass hand-made SourceRead values straight to the functions.
 */
#include "board/org/threaded.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/org/held.h"
#include "board/org/worked.h"

namespace t = jiv::testing;
namespace ob = jiv::org_board;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using ob::SourceRead;
using namespace std::chrono_literals;

namespace {

// Json keeps its keys in insertion order, so comparing this list also pins the order in which the
// step adds its entries, not just their names.
std::vector<std::string> entry_keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

}  // namespace

// With no admission set, the step still has to fill its result: a source left default would look
// like one that was read and found empty.
TEST(ThreadStep, ABudgetThatAdmitsNoThreadedSourceGivesEightNotReadMarkers) {
  for (const bool tokens : {true, false}) {
    ob::ThreadedInputs in;
    in.not_read_text = "not-read: board budget exhausted after agents claim list";
    in.project = t::tree();
    // The probe counts as over budget only when there was something to probe, so the second pass,
    // without tokens, expects neither the flag nor an error.
    if (tokens) in.probe_tokens = {"claude:abc"};
    Json sources = Json::object();
    const auto r = ob::read_threaded_sources(in, sources);
    for (const SourceRead* s : {&r.undispatched_rows, &r.prs, &r.pr_nodes, &r.pr_gates, &r.worked, &r.ready,
                                &r.outstanding, &r.needs}) {
      EXPECT_EQ(s->error, in.not_read_text);
      EXPECT_TRUE(s->truncated);
    }
    // A listing that was not read counts as capped, since nobody can say it was complete.
    EXPECT_TRUE(r.pr_listing_capped);
    EXPECT_TRUE(r.pr_notes.empty());
    EXPECT_TRUE(r.holder_activity.empty());
    EXPECT_EQ(r.holder_activity_over_budget, tokens);
    EXPECT_EQ(r.holder_activity_error.has_value(), tokens);
    // No row was held in this run, so the optional "held" entry must be missing.
    EXPECT_EQ(entry_keys(sources), (std::vector<std::string>{"worked", "pr_gate", "undispatched"}));
    for (const char* k : {"worked", "pr_gate", "undispatched"})
      EXPECT_EQ(sources[k], (Json{{"ok", false}, {"truncated", false}, {"error", in.not_read_text}})) << k;
  }
}

TEST(ThreadStep, ASlowWorkedReadIsAbandonedAtTheDeadline) {
  // The flag is shared by value with the reader because the abandoned side thread can outlive this
  // test's locals; a captured reference could dangle.
  auto release = std::make_shared<std::atomic<bool>>(false);
  ob::ThreadedInputs in;
  in.project = t::tree();
  in.worked = ob::BoardClock::now() + 3s;
  // The undispatched read depends on the worked one and gets the same deadline. Graph rows and
  // claims are supplied below, so the worked rows are the one input that is late.
  in.undispatched = in.worked;
  const std::optional<std::vector<Json>> graph = std::vector<Json>{};
  const SourceRead claims = SourceRead::read(Json::array());
  in.graph_rows = &graph;
  in.claims = &claims;
  // This reader ends only once `release` is set, which happens after the step returns. A step that
  // joined the thread would therefore hang here instead of failing an expectation.
  in.worked_rows = [release]() -> jiv::Result<std::vector<Json>, std::string> {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return std::vector<Json>{};
  };
  Json sources = Json::object();
  const auto r = ob::read_threaded_sources(in, sources);
  // Released before the assertions, because a failing ASSERT returns from the test and would leave
  // the side thread polling.
  release->store(true);
  ASSERT_TRUE(r.worked.error);
  EXPECT_TRUE(r.worked.error->starts_with("worked: killed at its ")) << *r.worked.error;
  EXPECT_TRUE(r.worked.error->ends_with("s slice of the board budget; the source did not fail")) << *r.worked.error;
  // An abandoned worked read carries an error but is not marked truncated, unlike the sources that
  // were not admitted at all.
  EXPECT_FALSE(r.worked.truncated);
}

// Follows the tokens from the worked rows to the probe. Worker w1 maps to "claude:abc", already in
// the list, and w2 adds "a:b:c"; cutting at the first colon gives the probed ids "abc" and "b:c".
// Worker w3 has no token and leaves the row unmapped.
TEST(ThreadStep, TheWorkedRowsGiveTheirTokensToTheProbeWithThePrefixCut) {
  std::vector<std::string> probed;
  ob::ThreadedInputs in;
  in.project = t::tree();
  const auto deadline = ob::BoardClock::now() + 60s;
  in.worked = in.probe = deadline;
  in.driver_tokens = {{"w1", "claude:abc"}, {"w2", "a:b:c"}};
  in.probe_tokens = {"claude:abc"};
  in.worked_rows = []() -> jiv::Result<std::vector<Json>, std::string> {
    return std::vector<Json>{Json{{"id", "n1"}, {"workers", {"w1 busy", "w2", "w3"}}}};
  };
  in.truth_probe = [&probed](const std::vector<std::string>& ids, jiv::truth_record::Deadline) {
    probed = ids;
    // The answer covers "abc" alone, with an empty record, and the false says that the batch did
    // not time out.
    return jiv::truth_record::ProbeResult{{{"abc", {}}}, false};
  };
  Json sources = Json::object();
  const auto r = ob::read_threaded_sources(in, sources);
  EXPECT_EQ(probed, (std::vector<std::string>{"abc", "b:c"}));
  // The step changes its input: the list keeps the full tokens, prefix included, and the one that
  // was already there is not added twice.
  EXPECT_EQ(in.probe_tokens, (std::vector<std::string>{"claude:abc", "a:b:c"}));
  ASSERT_FALSE(r.worked.error) << *r.worked.error;
  EXPECT_EQ((*r.worked.value)[0]["tokens"], Json::array({"claude:abc", "a:b:c"}));
  EXPECT_EQ((*r.worked.value)[0]["unmapped"], true);
  EXPECT_TRUE(r.holder_activity.contains("abc"));
  EXPECT_FALSE(r.holder_activity_error);
  // The undispatched read was not admitted, whatever the worked read gave.
  EXPECT_TRUE(r.undispatched_rows.truncated);
}

// Two ways to get no activity must stay apart: a timed out batch is a budget matter and sets the
// flag, while an exception in the probe is an error that leaves the flag unset. The exception must
// not escape the step.
TEST(ThreadStep, AProbeThatAnswersNothingInTimeOrThrows) {
  for (const bool throws : {false, true}) {
    ob::ThreadedInputs in;
    in.project = t::tree();
    in.probe = ob::BoardClock::now() + 60s;
    in.probe_tokens = {"x", "y"};
    in.truth_probe = [throws](const std::vector<std::string>&, jiv::truth_record::Deadline) {
      if (throws) throw std::runtime_error("boom");
      return jiv::truth_record::ProbeResult{{}, true};
    };
    Json sources = Json::object();
    const auto r = ob::read_threaded_sources(in, sources);
    // The timeout text counts the ids that were asked for, here "x" and "y".
    EXPECT_EQ(r.holder_activity_error, throws ? "truth probe: reader panicked" : "truth probe: batch of 2 handles timed out");
    EXPECT_EQ(r.holder_activity_over_budget, !throws);
  }
  EXPECT_EQ(ob::probe_id("claude:abc"), "abc");
  // The cut is at the first colon, so later colons stay part of the id.
  EXPECT_EQ(ob::probe_id("a:b:c"), "b:c");
  EXPECT_EQ(ob::probe_id("plain"), "plain");
}

TEST(WorkedRows, TokensUnmappedWorkersAndTheUndispatchedClaims) {
  // The first row mixes a worker with a status note, which maps by its first word "w1", with "w9",
  // which has no token. The second row has no workers, and the third names w1 again, so "tok1"
  // must still be returned once.
  Json rows = Json::parse(R"([{"id":"n1","workers":["w1 waiting on review","w9"]},{"id":"n2"},
                              {"id":"n3","workers":["w1"]}])");
  const auto used = ob::enrich_worked_rows(rows, {{"w1", "tok1"}});
  EXPECT_EQ(used, std::vector<std::string>{"tok1"});
  EXPECT_EQ(rows[0]["tokens"], Json::array({"tok1"}));
  EXPECT_EQ(rows[0]["unmapped"], true);
  // A row without workers still gets an empty `tokens` array, so readers need not test for the
  // key, and it is not unmapped because there was nobody to map.
  EXPECT_EQ(rows[1]["tokens"], Json::array());
  EXPECT_FALSE(rows[1].contains("unmapped"));
  Json again = Json::parse(R"([{"id":"n1","workers":["w1"]}])");
  // With an empty token map a named worker is unmapped as well.
  ob::enrich_worked_rows(again, {});
  EXPECT_EQ(again[0]["unmapped"], true);

  const std::optional<std::vector<Json>> graph = std::vector<Json>{};
  // From here on, each failing input gives its own text, so a reader of the board can tell which
  // of the three sources stopped the selection.
  EXPECT_EQ(ob::undispatched_from_board(std::nullopt, SourceRead::read(Json::array()), SourceRead::read(Json::array()))
                .error,
            "graph unreadable: no entries for undispatched selection");
  EXPECT_EQ(ob::undispatched_from_board(graph, SourceRead::read(Json::array()), SourceRead::failed("slow")).error,
            "worked overlay unreadable: slow");
  // One bad key fails the whole read. Skipping that claim could show a claimed node as free.
  EXPECT_EQ(ob::undispatched_from_board(graph, SourceRead::read(Json::parse(R"([{"key":4}])")),
                                        SourceRead::read(Json::array()))
                .error,
            "claims unreadable: claim key is not a string");
  // Claims cut by the budget pass their truncated mark on to the derived source.
  const auto cut = ob::undispatched_from_board(graph, SourceRead::failed("not-read", true), SourceRead::read(Json::array()));
  EXPECT_TRUE(cut.truncated);
  const auto ok = ob::undispatched_from_board(graph, SourceRead::read(Json::array()), SourceRead::read(Json::array()));
  ASSERT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(*ok.value, Json::array());
}

// Ready rows whose id is in the question map leave the ready list and gain the `question_id` that
// holds them: with b mapped to q7, a stays and b moves.
TEST(HeldRows, QuestionHeldReadyRowsMoveAsideAndAnEmptyMapChangesNothing) {
  const auto ready = SourceRead::read(Json::parse(R"([{"id":"a"},{"id":"b"}])"));
  const auto [kept, held] = ob::partition_question_held(ready, {{"b", "q7"}});
  EXPECT_EQ(*kept.value, Json::parse(R"([{"id":"a"}])"));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].dump(), R"({"id":"b","question_id":"q7"})");
  EXPECT_EQ(*ob::partition_question_held(ready, {}).first.value, *ready.value);
  // A failed read keeps its error and yields no held rows, even though the map names one.
  const auto failed = ob::partition_question_held(SourceRead::failed("no"), {{"b", "q7"}});
  EXPECT_EQ(failed.first.error, "no");
  EXPECT_TRUE(failed.second.empty());
  EXPECT_EQ(ob::held_entry(held).dump(),
            R"({"ok":true,"truncated":false,"error":"","count":1,"rows":[{"id":"b","question_id":"q7"}]})");
}

TEST(ThreadStep, TheOutstandingDocumentOfTheFrontEnd) {
  const auto fake = t::tree() / "fake";
  t::EnvScope env({{"JIV_PY", t::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", fake.string()}});
  // The pass without an answer file has to come first, as the file stays once written. In that
  // pass the fake's reply reads as an empty object, which is a good read and not an error.
  for (const bool answers : {false, true}) {
    if (answers) t::write_file(fake / "answers" / "outstanding.json", R"({"questions":[],"verdicts":{"items":[]}})");
    ob::ThreadedInputs in;
    in.project = t::tree();
    in.outstanding = ob::BoardClock::now() + 60s;
    Json sources = Json::object();
    const auto r = ob::read_threaded_sources(in, sources);
    ASSERT_FALSE(r.outstanding.error) << *r.outstanding.error;
    EXPECT_EQ(*r.outstanding.value, answers ? Json::parse(R"({"questions":[],"verdicts":{"items":[]}})") : Json::object());
  }
  // An absent front end names the program in the source's error.
  t::EnvScope gone("JIV_PY", (t::tree() / "no-jiv-py").string());
  ob::ThreadedInputs in;
  in.project = t::tree();
  in.outstanding = ob::BoardClock::now() + 60s;
  Json sources = Json::object();
  const auto r = ob::read_threaded_sources(in, sources);
  ASSERT_TRUE(r.outstanding.error);
  EXPECT_NE(r.outstanding.error->find("no-jiv-py"), std::string::npos) << *r.outstanding.error;
}

TEST(ThreadStep, TheNeedsJournalsAddTheRootCheckoutsForALinkedWorktree) {
  // The collection is a plain function pointer, so the lambda cannot capture; what it sees has to
  // go through a static.
  static std::vector<fs::path> seen;
  ob::set_needs_collect([](const fs::path&, const std::vector<fs::path>& journals, const fs::path&, std::uint64_t,
                           std::uint64_t floor, const fs::path&) {
    seen = journals;
    return Json::array({Json{{"floor", floor}}});
  });
  const fs::path repo = t::tree() / "repo", linked = t::tree() / "linked";
  fs::create_directories(repo);
  // The empty commit gives `worktree add` a HEAD to check out, and the identity is passed on the
  // command line so that the test does not depend on the user's git configuration.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/usr/bin/env", "git", "-C", repo.string(), "init", "-q"},
        {"/usr/bin/env", "git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
         "--allow-empty", "-m", "one"},
        {"/usr/bin/env", "git", "-C", repo.string(), "worktree", "add", "-q", linked.string()}}) {
    const auto r = t::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The main checkout has three journals. The linked worktree has a fourth, the events journal of
  // the main checkout, appended at index 3 so that the project's own journal stays first.
  for (const auto& [project, count] : {std::pair{repo, 3u}, std::pair{linked, 4u}}) {
    ob::ThreadedInputs in;
    in.project = project;
    in.needs = ob::BoardClock::now() + 60s;
    Json sources = Json::object();
    const auto r = ob::read_threaded_sources(in, sources);
    ASSERT_FALSE(r.needs.error) << *r.needs.error;
    EXPECT_EQ(*r.needs.value, Json::parse(R"([{"floor":2}])"));
    ASSERT_EQ(seen.size(), count) << project;
    EXPECT_EQ(seen[0], project / ".jiv" / "events.jsonl");
    if (count == 4) {
      // Both sides are made canonical because the temporary tree may be reached through a symlink;
      // the weak form is used because the journal file need not exist.
      EXPECT_EQ(fs::weakly_canonical(seen[3]), fs::weakly_canonical(repo / ".jiv" / "events.jsonl"));
    }
  }
  // The collection is shared by the whole process, so it is cleared for later tests. The cleared
  // state is then checked too: an admitted needs source with nothing wired reports an error
  // instead of an empty inbox.
  ob::set_needs_collect(nullptr);
  ob::ThreadedInputs in;
  in.project = repo;
  in.needs = ob::BoardClock::now() + 60s;
  Json sources = Json::object();
  EXPECT_EQ(ob::read_threaded_sources(in, sources).needs.error, "needs: no needs collection is wired into this program");
}

TEST(HeldRows, AValidDispatchHoldMovesAnUndispatchedRowAndAnInvalidOneKeepsIt) {
  const Json hold = Json::parse(R"({"reason":"vendor","release_when":"they ship","set_by":"op","review_on":"2099-01-01"})");
  // The id "h" occurs twice: the first record's hold has just a reason and the second is complete,
  // and the complete one must decide. The hold of "bad" is incomplete with no second record, so
  // that row stays undispatched.
  const std::optional<std::vector<Json>> graph = std::vector<Json>{
      Json{{"id", "h"}, {"dispatch_hold", Json{{"reason", "stale"}}}},
      Json{{"id", "h"}, {"dispatch_hold", hold}},
      Json{{"id", "bad"}, {"dispatch_hold", Json{{"reason", "half"}}}},
      Json{{"id", "free"}}};
  const auto undispatched =
      SourceRead::read(Json::parse(R"([{"id":"h","hold_reason":"old","title":"H"},{"id":"bad"},{"id":"free"},{"id":"gone"}])"));
  const auto [kept, held] = ob::partition_dispatch_held(undispatched, graph);
  ASSERT_FALSE(kept.error);
  // A row that the graph does not know, "gone", stays as well: no record means no hold.
  EXPECT_EQ(*kept.value, Json::parse(R"([{"id":"bad"},{"id":"free"},{"id":"gone"}])"));
  ASSERT_EQ(held.size(), 1u);
  // The hold's reason replaces the row's old `hold_reason` in its place, and `held_by` is appended
  // after the title.
  EXPECT_EQ(held[0].dump(), R"({"id":"h","hold_reason":"vendor","title":"H","held_by":"dispatch_hold"})");
  const auto failed = ob::partition_dispatch_held(SourceRead::failed("x"), graph);
  EXPECT_EQ(failed.first.error, "x");
  EXPECT_TRUE(failed.second.empty());
}

TEST(ThreadStep, AListingOfExactlyTheReadCapMarksTheListingCapped) {
  const auto fake = t::tree() / "fake";
  const auto repo = t::tree() / "repo";
  fs::create_directories(repo);
  t::EnvScope env({{"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"}, {"JIV_FAKE_DIR", fake.string()}});
  // The fake `gh` is given its answers by argument words, so a step that asked with a limit other
  // than `max_pr_reads` would not find its listing.
  const auto words = [](int limit) {
    return "pr list --state open --limit " + std::to_string(limit) +
           " --json number,title,mergeable,statusCheckRollup,headRefName,isCrossRepository,url,body";
  };
  const std::string listing =
      R"([{"number":7,"title":"A","mergeable":"MERGEABLE","headRefName":"topic","url":"u7","body":""},)"
      R"({"number":8,"title":"B","mergeable":"CONFLICTING","headRefName":"other","url":"u8","body":""}])";
  t::gh_answer(fake, words(2), listing);
  t::gh_answer(fake, words(3), listing);
  const std::optional<std::vector<Json>> graph = std::vector<Json>{};
  // Two pull requests against a cap of two may hide a third, so the listing counts as capped; with
  // a cap of three, two answers show that the end was reached.
  for (const auto& [cap, capped] : {std::pair{2, true}, std::pair{3, false}}) {
    ob::ThreadedInputs in;
    in.project = repo;
    in.prs = in.pr_gates = ob::BoardClock::now() + 60s;
    in.max_pr_reads = cap;
    in.graph_rows = &graph;
    Json sources = Json::object();
    const auto r = ob::read_threaded_sources(in, sources);
    ASSERT_FALSE(r.prs.error) << *r.prs.error;
    // The conflicting PR 8 is missing from `prs`, yet it counts towards the cap: one row is left
    // here in both passes.
    EXPECT_EQ(r.prs.value->dump(), R"([{"number":7,"title":"A"}])");
    EXPECT_EQ(r.pr_listing_capped, capped) << cap;
    // No status door is wired here: the one gate read is that PR's error, not a failed source.
    EXPECT_FALSE(r.pr_gates.error);
  }
}

TEST(ThreadStep, AnOutstandingRunThatFailsIsTheSourcesErrorAndOneCutByTheDeadlineIsTruncated) {
  const auto fake = t::tree() / "fake";
  const struct {
    const char* knob;
    const char* value;
    const char* starts;
    bool truncated;
  } cases[] = {
      {"FAKE_JIV_PY_GARBAGE", "not json", "unparseable output: ", false},
      {"FAKE_JIV_PY_EXIT", "4", "exit 4", false},
      {"FAKE_JIV_PY_DELAY_MS", "20000", "", true},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"JIV_PY", t::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", fake.string()}, {c.knob, c.value}});
    ob::ThreadedInputs in;
    in.project = t::tree();
    // The other cases get a wide deadline, so a slow machine does not turn a program failure into
    // a cut read.
    in.outstanding = ob::BoardClock::now() + (c.truncated ? 1s : 60s);
    Json sources = Json::object();
    const auto r = ob::read_threaded_sources(in, sources);
    ASSERT_TRUE(r.outstanding.error) << c.knob;
    EXPECT_TRUE(r.outstanding.error->starts_with(c.starts)) << *r.outstanding.error;
    EXPECT_EQ(r.outstanding.truncated, c.truncated) << c.knob;
  }
}

// Three alike nodes differ only in what covers them: n1 is worked, n3 has a claim under "node:n3",
// and n2 has neither, so n2 alone is left.
TEST(WorkedRows, ANodeInWorkCountsAsClaimedByALiveWorker) {
  const std::string plan = (t::tree() / "noplans" / "p.md").string();
  const std::optional<std::vector<Json>> graph = std::vector<Json>{
      Json{{"id", "n1"}, {"status", "ready"}, {"type", "task"}, {"plan_path", plan}, {"priority", "p1"}},
      Json{{"id", "n2"}, {"status", "ready"}, {"type", "task"}, {"plan_path", plan}, {"priority", "p1"}},
      Json{{"id", "n3"}, {"status", "ready"}, {"type", "task"}, {"plan_path", plan}, {"priority", "p1"}}};
  const auto got = ob::undispatched_from_board(graph, SourceRead::read(Json::parse(R"([{"key":"node:n3","state":"live"}])")),
                                               SourceRead::read(Json::parse(R"([{"id":"n1","workers":["w"]}])")));
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.value->size(), 1u) << *got.value;
  EXPECT_EQ((*got.value)[0]["id"], "n2");
}
