#include "board/pr_reads/pr_reads.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "claims/store/lease.h"

namespace jiv::org_board::pr_reads {
namespace {

namespace t = jiv::testing;
using json_text::Json;
using namespace std::chrono_literals;
using Notes = std::vector<std::string>;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json j(const char* text) { return *json_text::parse(text); }

// Each row must hold an integer `number`; this cannot read the rows that `mergeable_rows` gives a
// null number.
std::vector<std::int64_t> numbers_of(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["number"].get<std::int64_t>());
  return out;
}

// The `mergeable` word must match in exact case, while check status and conclusion also pass in
// lower case. A missing or empty check list keeps the PR, but a list holding nothing except the
// coverage check drops it. A completed run with no conclusion is not a pass either.
TEST(MergeableRows, OnlyMergeablePrsWhoseChecksPass) {
  const struct {
    const char* pr;
    bool kept;
  } cases[] = {
      {R"({"number":1,"mergeable":"MERGEABLE"})", true},
      {R"({"number":1,"mergeable":"mergeable"})", false},
      {R"({"number":1,"mergeable":"CONFLICTING"})", false},
      {R"({"number":1,"mergeable":"UNKNOWN"})", false},
      {R"({"number":1,"mergeable":"MERGEABLE","isCrossRepository":true})", false},
      {R"({"number":1,"mergeable":"MERGEABLE","isCrossRepository":false,"statusCheckRollup":[]})", true},
      // Only the system's own coverage checks: nothing about the code is known.
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"name":"jiv/review-coverage","status":"COMPLETED","conclusion":"SUCCESS"}]})",
       false},
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"context":"jiv/review-coverage-unavailable","state":"ERROR"},{"name":"ci","status":"COMPLETED","conclusion":"SUCCESS"}]})",
       true},
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"name":"ci","status":"in_progress"}]})", false},
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"name":"ci","status":"completed","conclusion":"success"}]})",
       true},
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"name":"ci","status":"completed"}]})", false},
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"context":"ext","state":"ERROR"}]})", false},
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"context":"ext","state":"PENDING"}]})", false},
      // A failed run the same check passed again later no longer counts.
      {R"({"number":1,"mergeable":"MERGEABLE","statusCheckRollup":[{"name":"ci","status":"COMPLETED","conclusion":"FAILURE","startedAt":"2026-01-01T00:00:00Z"},{"name":"ci","status":"COMPLETED","conclusion":"SUCCESS","startedAt":"2026-01-02T00:00:00Z"}]})",
       true},
  };
  for (const auto& c : cases) {
    // Each PR is filtered alone, so the result size is 1 when it is kept and 0 when it is dropped.
    const Json rows = mergeable_rows(Json::array({j(c.pr)}));
    EXPECT_EQ(rows.size(), c.kept ? 1u : 0u) << c.pr;
  }
  // The row is the number and title, null where the listing lacks them.
  EXPECT_EQ(mergeable_rows(j(R"([{"title":"T","mergeable":"MERGEABLE","url":"u"},{"number":3,"mergeable":"MERGEABLE"}])"))
                .dump(),
            R"([{"number":null,"title":"T"},{"number":3,"title":null}])");
  // An input that is not an array gives an empty array instead of an error.
  EXPECT_EQ(mergeable_rows(j(R"({"number":3})")), Json::array());
}

// Runs `read_prs` against canned `gh` answers kept under `fake_`. `fake_` has to stay declared
// before `env_`, because members are initialised in declaration order and `env_` reads its path.
class ReadPrs : public ::testing::Test {
 protected:
  const std::filesystem::path fake_ = t::tree() / "fake";
  const std::filesystem::path repo_ = t::tree() / "repo";
  t::EnvScope env_{{{"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
                    {"JIV_FAKE_DIR", fake_.string()}}};
  void SetUp() override { std::filesystem::create_directories(repo_); }
  // The exact argument text under which an answer is stored. The limit is part of it, so every
  // limit a test uses needs its own `gh_answer`, and a change to the field list `read_prs` asks
  // for has to be repeated here.
  static std::string words(int limit) {
    return "pr list --state open --limit " + std::to_string(limit) +
           " --json number,title,mergeable,statusCheckRollup,headRefName,isCrossRepository,url,body";
  }
};

// PR 7 is mergeable and its branch names a node; PR 8 conflicts and names none. One listing
// therefore shows a kept row, a dropped row, a bound node and an untracked note together.
TEST_F(ReadPrs, TheListingGivesMergeableRowsBoundNodesAndTheLimitNote) {
  const std::string listing =
      R"([{"number":7,"title":"A","mergeable":"MERGEABLE","headRefName":"feature/nd-12cd","url":"https://github.com/o/r/pull/7","body":""},)"
      R"({"number":8,"title":"B","mergeable":"CONFLICTING","headRefName":"topic","body":"x"}])";
  // The same two rows are stored for limits 2 and 3. They fill the first limit and stay under the
  // second, so the limit note depends on the limit alone.
  t::gh_answer(fake_, words(2), listing);
  t::gh_answer(fake_, words(3), listing);
  // The node must record PR 7 itself. A branch name alone would make the verdict "missing" and
  // yield no bound row.
  const std::vector<Json> graph{j(R"({"id":"nd-12cd","pr_number":7})")};

  const auto at_limit = read_prs(repo_, Clock::now() + 60s, 2, graph);
  ASSERT_TRUE(at_limit.mergeable.value) << at_limit.mergeable.error.value_or("");
  // Only one row survives the filter, yet the limit note still appears below, so the limit is held
  // against the raw listing of two and not against the kept rows.
  EXPECT_EQ(at_limit.mergeable.value->dump(), R"([{"number":7,"title":"A"}])");
  ASSERT_TRUE(at_limit.bound_nodes.value);
  EXPECT_EQ(at_limit.bound_nodes.value->dump(),
            R"([{"id":"nd-12cd","pr_number":7,"pr_url":"https://github.com/o/r/pull/7"}])");
  // The limit note comes first and the binding notes follow it.
  EXPECT_EQ(at_limit.notes,
            (Notes{"mergeable_pr: the open-PR listing hit its 2-PR limit, so more open PRs can exist; raise "
                   "max_pr_reads to read further",
                   "pr_node_binding_untracked: #8 topic (branch names no node; no node carries this PR; body carries "
                   "no closure line)"}));

  // Without a graph the binding half becomes an error and adds no untracked note for PR 8, while
  // the mergeable half is still answered from the same listing.
  const auto under = read_prs(repo_, Clock::now() + 60s, 3, std::nullopt);
  EXPECT_EQ(under.notes, Notes{});
  EXPECT_EQ(under.bound_nodes.error, "pr node binding unreadable: graph unreadable");
  EXPECT_FALSE(under.bound_nodes.truncated);
  EXPECT_EQ(under.mergeable.value->size(), 1u);

  // A listing that is not an array is no PRs.
  t::gh_answer(fake_, words(3), "{}");
  // The node in the graph still records PR 7, but with no open PR listed there is nothing to bind,
  // so both values are empty arrays and not errors.
  const auto none = read_prs(repo_, Clock::now() + 60s, 3, graph);
  EXPECT_EQ(none.mergeable.value, Json::array());
  EXPECT_EQ(none.bound_nodes.value, Json::array());
}

// One listing feeds both results, so a failure has to reach both. Only running out of time sets
// `truncated`; a bad exit or unparseable output does not.
TEST_F(ReadPrs, AFailedOrCutListingLeavesBothSourcesUnread) {
  const struct {
    const char* label;
    std::string out, err;
    int exit;
    const char* sleep_ms;
    std::string error_start;
    bool truncated;
  } cases[] = {
      {"non-zero exit", "", "HTTP 502", 1, nullptr, "exit 1: HTTP 502", false},
      {"not JSON", "<html>", "", 0, nullptr, "unparseable output", false},
      {"past the budget", "[]", "", 0, "60000", "gh pr list --state open --limit ...: killed at its", true},
  };
  for (const auto& c : cases) {
    t::gh_answer(fake_, words(5), c.out, c.err, c.exit);
    const std::string sleep = fake_ / "gh" / (words(5) + ".sleep_ms");
    // All cases share the same argument text, so a delay file left by an earlier run of the loop
    // would slow the next case as well.
    std::filesystem::remove(sleep);
    if (c.sleep_ms) t::write_file(sleep, c.sleep_ms);
    // The delayed case gets a budget of 1 second against a delay of 60000 ms, so the read can only
    // end by being killed. The other cases get 60 seconds and never come near it.
    const auto got = read_prs(repo_, Clock::now() + (c.sleep_ms ? 1s : 60s), 5, std::vector<Json>{});
    ASSERT_TRUE(got.mergeable.error) << c.label;
    // Only the start is compared, because what follows varies, such as the parser's own message or
    // the time limit that was hit.
    EXPECT_TRUE(got.mergeable.error->starts_with(c.error_start)) << c.label << ": " << *got.mergeable.error;
    // The binding error is the listing error with a prefix, so both sources report the same cause.
    EXPECT_EQ(got.bound_nodes.error, "undriven_pr: " + *got.mergeable.error) << c.label;
    EXPECT_EQ(got.mergeable.truncated, c.truncated) << c.label;
    EXPECT_EQ(got.bound_nodes.truncated, c.truncated) << c.label;
    EXPECT_EQ(got.notes, Notes{}) << c.label;
  }
  // No time left: gh is never started.
  std::filesystem::remove_all(fake_ / "calls");
  // The deadline is already one second in the past. The result counts as truncated, like a killed
  // read, although no process ran.
  const auto late = read_prs(repo_, Clock::now() - 1s, 5, std::vector<Json>{});
  EXPECT_EQ(late.mergeable.error, "not-read: board budget exhausted before the read");
  EXPECT_EQ(late.bound_nodes.error, "undriven_pr: not-read: board budget exhausted before the read");
  EXPECT_TRUE(late.mergeable.truncated);
  EXPECT_TRUE(late.bound_nodes.truncated);
}

// Over the GitHub model: open PRs of the checkout's repository, the one with
// only the coverage check left out, the one on a node's branch bound to it.
TEST(ReadPrsOverTheModel, OpenPrsOfTheCheckout) {
  const auto fake = t::tree() / "fake";
  const t::EnvScope env(t::github_model_env(fake));
  const auto co = t::tree() / "co";
  auto made = t::github_model_checkout("o/r", co);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  t::RunOptions o;
  o.cwd = co;
  // The node's branch gets a commit of its own and is pushed before the PR is opened on it. The
  // branch name carries the node id, which is what the binding later reads.
  ASSERT_EQ(t::run({"/bin/sh", "-c", "git checkout -q -b feature/nd-12cd main && echo y > g && git add g && "
                                     "git commit -qm y && git push -q origin feature/nd-12cd"},
                   o)
                .exit_code,
            0);
  // The order matters: the first PR opened gets number 1 and the second number 2, and the graph
  // and the expected values below rely on those numbers.
  for (auto words : std::vector<std::vector<std::string>>{
           {"pr", "open", "o/r", "--head", "feature/nd-12cd", "--title", "Node", "--checks",
            R"([{"name":"ci","status":"COMPLETED","conclusion":"SUCCESS"}])"},
           {"pr", "open", "o/r", "--head", "b", "--title", "Cover", "--checks",
            R"([{"context":"jiv/review-coverage","state":"SUCCESS"}])"}}) {
    auto r = t::github_model(words);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::vector<Json> graph{j(R"({"id":"nd-12cd","pr_number":1})")};
  const auto got = read_prs(co, Clock::now() + 60s, 10, graph);
  ASSERT_TRUE(got.mergeable.value) << got.mergeable.error.value_or("");
  // PR 2 is left out here but still appears in the notes below, because binding looks at every
  // open PR in the listing and not just the mergeable ones.
  EXPECT_EQ(got.mergeable.value->dump(), R"([{"number":1,"title":"Node"}])");
  ASSERT_TRUE(got.bound_nodes.value);
  // The graph row had no `pr_url`; it is filled in from the listing.
  EXPECT_EQ(got.bound_nodes.value->dump(),
            R"([{"id":"nd-12cd","pr_number":1,"pr_url":"https://github.com/o/r/pull/1"}])");
  EXPECT_EQ(got.notes, Notes{"pr_node_binding_untracked: #2 b (branch names no node; no node carries this PR; body "
                             "carries no closure line)"});
}

// Each PR number selects one kind of gate answer, so a single read shows how they divide into rows
// and notes, both in the order the PRs were asked for.
TEST(ReadPrGates, GateAnswersBecomeRowsOrNotes) {
  // PR 6 falls through to the throwing default. The exception must end as a note for that PR and
  // must not cost the other five their answers.
  const GateReader reader = [](const std::filesystem::path&, std::int64_t n) -> GateAnswer {
    switch (n) {
      case 1: return j(R"({"ready":true,"ready_blockers":["x"]})");
      case 2: return j(R"({"ready":false})");
      case 3: return j(R"({"reason":"head moved"})");
      case 4: return j(R"({"ready":"yes"})");
      case 5: return Err(std::string("rate limited"));
      default: throw std::runtime_error("boom");
    }
  };
  const auto got = read_pr_gates(t::tree(), {1, 2, 3, 4, 5, 6}, Clock::now() + 600s, reader);
  ASSERT_TRUE(got.gates.value);
  // PR 1 keeps its blockers even though it is ready, and PR 2, which sent none, gets an empty
  // list, so readers of a row can rely on the field.
  EXPECT_EQ(got.gates.value->dump(),
            R"([{"number":1,"ready":true,"ready_blockers":["x"]},{"number":2,"ready":false,"ready_blockers":[]}])");
  // A document without a boolean `ready` is "no verdict" and quotes its `reason` if it has one;
  // the text "yes" for PR 4 does not count as a boolean. An error or an exception is "unreadable"
  // instead.
  EXPECT_EQ(got.notes, (Notes{"merge gate answered no verdict for PR 3: head moved",
                              "merge gate answered no verdict for PR 4: no ready field",
                              "merge gate unreadable for PR 5: rate limited",
                              "merge gate unreadable for PR 6: gate reader panicked"}));

  // No deadline means the budget was gone before this source began. The reader would have answered
  // PR 1 with a row, so the error shows that it was not consulted; the whole source fails and no
  // note per PR is added.
  const auto none = read_pr_gates(t::tree(), {1}, std::nullopt, reader);
  EXPECT_EQ(none.gates.error, "merge gate not read: board budget exhausted before the source");
  EXPECT_TRUE(none.gates.truncated);
  EXPECT_EQ(none.notes, Notes{});
}

// Five PRs are a slice of four and a slice of one; the first slice outlasts the
// deadline, so the fifth read is never started and is named unanswered.
TEST(ReadPrGates, NoReadStartsAfterTheDeadlineButStartedOnesFinish) {
  // Each started read spins until this moment has passed, so no read of the first slice can finish
  // in time to let the second one start.
  const auto deadline = Clock::now() + 200ms;
  std::atomic<int> started = 0;
  std::mutex m;
  std::vector<std::int64_t> asked;
  const GateReader reader = [&](const std::filesystem::path&, std::int64_t n) -> GateAnswer {
    ++started;
    {
      // Reads of one slice can run on different threads, and appending to a vector from several
      // threads needs the lock.
      std::lock_guard lock(m);
      asked.push_back(n);
    }
    while (Clock::now() <= deadline) std::this_thread::sleep_for(5ms);
    return j(R"({"ready":true})");
  };
  const auto got = read_pr_gates(t::tree(), {11, 12, 13, 14, 15}, deadline, reader);
  EXPECT_EQ(started.load(), 4);
  // The order in which threads record themselves is not fixed, so the record is sorted before
  // comparing. The gate rows below are not sorted, because their order has to follow the request.
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{11, 12, 13, 14}));
  // These answers arrived after the deadline and still count, since the deadline limits starting a
  // read and not finishing one.
  EXPECT_EQ(numbers_of(*got.gates.value), (std::vector<std::int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(got.notes, Notes{"merge gate read stopped at its slice; PR(s) 15 unanswered"});
}

// The slot mark is built from held leases and not from the reader, whose answers here never
// mention a slot.
TEST(ReadPrGates, TheMergeSlotHolderIsMarkedOnEveryRow) {
  claims::AcquireOpts opts;
  // Only the first holder has the form "pr:" plus a whole number. "session-9" lacks the prefix and
  // "pr:4x" has a trailing letter, so neither the dev nor the rel slot shows up in the rows.
  for (const auto& [key, holder] : std::vector<std::pair<std::string, std::string>>{
           {"merge-slot:main", "pr:42"}, {"merge-slot:dev", "session-9"}, {"merge-slot:rel", "pr:4x"}}) {
    // The leases are not released here, so the second read further down sees the same holder.
    auto held = claim_store::acquire(key, holder, opts, nullptr);
    ASSERT_TRUE(held) << held.error();
  }
  const GateReader reader = [](const std::filesystem::path&, std::int64_t) -> GateAnswer {
    return j(R"({"ready":true,"ready_blockers":[]})");
  };
  const auto got = read_pr_gates(t::tree(), {41, 43}, Clock::now() + 600s, reader);
  ASSERT_TRUE(got.gates.value);
  // PR 42 was not asked about, so its added row has no `ready` field. Code walking these rows must
  // not expect a verdict on each of them.
  EXPECT_EQ(got.gates.value->dump(),
            R"([{"number":41,"ready":true,"ready_blockers":[],"merge_slot":{"holder":42,"base":"main"}},)"
            R"({"number":43,"ready":true,"ready_blockers":[],"merge_slot":{"holder":42,"base":"main"}},)"
            R"({"number":42,"merge_slot_holder":true}])");
  EXPECT_EQ(got.notes, Notes{"mergeable_pr: merge slot holder PR 42 has no gate row in this read; carried as a slot "
                             "row so the queue names what orders it"});
  // The holder's own gate row takes the mark and no slot row is added.
  const auto held = read_pr_gates(t::tree(), {42}, Clock::now() + 600s, reader);
  EXPECT_EQ(held.gates.value->dump(),
            R"([{"number":42,"ready":true,"ready_blockers":[],"merge_slot":{"holder":42,"base":"main"}}])");
  EXPECT_EQ(held.notes, Notes{});
}

// The installed door's answer: exit 3 or below is the verdict document, above
// 3 its trimmed standard error (or the exit when it says nothing); no door
// installed is the gate's error, never a verdict.
TEST(ReadPrGate, TheInstalledDoorsAnswerIsTheGate) {
  // The door callback captures nothing and can still see these because they have static storage.
  // Changing them between calls changes the next answer.
  static std::atomic<int> code{0};
  static std::string out, err;
  // The setter replaces the door for the whole program, so the test has to clear it again before
  // it ends.
  set_status_door([](const Json& request) {
    EXPECT_EQ(request["pr"], 9);
    return StatusDoorAnswer{code.load(), out, err};
  });
  // Exit 3 with a "not ready" document is still a proper verdict and must not be turned into an
  // error.
  code = 3, out = R"({"ready":false})", err = "";
  EXPECT_EQ(*read_pr_gate(t::tree(), 9), Json::parse(R"({"ready":false})"));
  // The blanks and the line break around the message are there to show the trimming.
  code = 4, out = "", err = "  gh (stand-in): no fixture\n";
  EXPECT_EQ(read_pr_gate(t::tree(), 9).error(), "gh (stand-in): no fixture");
  // With nothing on standard error, the message falls back to the exit code.
  code = 5, err = "";
  EXPECT_EQ(read_pr_gate(t::tree(), 9).error(), "status read failed (exit 5)");
  // A good exit does not excuse bad output. Only the prefix is compared, since the parser's own
  // text follows it.
  code = 0, out = "not json";
  EXPECT_EQ(read_pr_gate(t::tree(), 9).error().rfind("unparseable status payload: ", 0), 0u);
  // Clearing the door serves both as cleanup and as the setup for the last case.
  set_status_door(nullptr);
  EXPECT_EQ(read_pr_gate(t::tree(), 9).error(), "status read: no PR status door is wired into this program");
}

}  // namespace
}  // namespace jiv::org_board::pr_reads
