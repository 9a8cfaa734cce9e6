#include "pr_watch/draft_ready/draft_ready.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/law_match.h"

namespace jiv::pr_draft_ready {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The default mode replaces what the file held, so a loop can call this once per case without rows
// piling up. The stream is a temporary, closed at the end of the statement, so the door reads a
// complete file.
void write(const fs::path& p, const std::string& body, std::ios::openmode mode = std::ios::trunc) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, mode) << body;
}

fs::path decisions() { return decision_index::default_state_path() / "decisions.jsonl"; }

// One decision envelope of the recall store.
std::string law(const std::string& subject, const std::string& id, Json extra = Json::object(),
                const std::string& ts = "2027-01-01T00:00:00Z") {
  // Left alone, these fields make a law that permits the draft; each failing case then spoils one
  // thing. The default time stamp lies after the cut-over that the 2026 case falls before.
  Json data{{"decision_id", id},
            {"subject", subject},
            {"decision", "draft permitted for this pull request"},
            {"authority_source", "operator"}};
  // Extra fields replace those above as well as add to them, which is how a case swaps in another
  // decision or authority source.
  for (auto& [k, v] : extra.items()) data[k] = v;
  return Json{{"ts", ts}, {"type", "operator_decision"}, {"data", data}}.dump() + "\n";
}

// A checkout of o/r with the gh stand-in first on PATH.
struct Door : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path repo = testing::tree() / "repo";
  // Optional because the variables are known only once the checkout has been made. Kept as a
  // member so the scope lasts through the test body rather than ending with SetUp.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    std::map<std::string, std::optional<std::string>> vars;
    auto made = testing::gh_fixture_checkout(repo, fake, vars);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    env.emplace(vars);
  }
  // Leaving out the directory exercises the path where the project's setting cannot be looked up.
  Json check(std::vector<std::string> words, bool with_cwd = true) {
    Json p{{"check", words}};
    if (with_cwd) p["cwd"] = repo.string();
    return run_door(Json{{"pr_draft_ready", p}});
  }
  Json flip(Json f, Limits limits = {}) { return run_door(Json{{"pr_draft_ready", {{"flip", f}}}}, limits); }
  // No call file means `gh` was never run, so an empty string is the proof that a flip stopped
  // early.
  std::string calls() const { return fs::exists(fake / "calls.jsonl") ? testing::read_file(fake / "calls.jsonl") : ""; }
  // An unreadable journal gives an empty list and a line that does not parse is skipped, so such
  // trouble shows up as a wrong count in the test.
  std::vector<Json> events(const fs::path& journal) {
    std::vector<Json> out;
    auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"pr_watch_draft_flip"}));
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);)
      if (auto e = Json::parse(l, nullptr, false); !e.is_discarded()) out.push_back(e);
    return out;
  }
};

// The full text is written out again rather than shared with the door, so a change of wording
// there fails here.
std::string refusal(const std::string& subject) {
  return "gh proxy: --draft refused (config.pr.open_ready): pull requests open ready for review, never draft. To "
         "grant this one, record the operator ruling from your own terminal: jiv inbox law set " +
         subject +
         " \"draft permitted for this pull request\" --rationale \"<why>\". To turn the rule off for this repo: "
         "config pr.open_ready = false.";
}

TEST(DraftStrip, RepositoryAndHostOptionsAreDroppedFromTheFront) {
  using V = std::vector<std::string>;
  // In the third case three one-word options are dropped and the scan stops at "pr", so the later
  // "-R x" survives. A lone "-R" or "--hostname" lacks its value and leaves nothing.
  struct Case {
    V in, out;
  } cases[] = {
      {{"-R", "o/r", "pr", "create"}, {"pr", "create"}},
      {{"--repo", "o/r", "--hostname", "h", "pr"}, {"pr"}},
      {{"--repo=o/r", "-Ro/r", "--hostname=h", "pr", "-R", "x"}, {"pr", "-R", "x"}},
      {{"-R"}, {}},
      {{"pr", "--repo"}, {"pr", "--repo"}},
      {{"--hostname"}, {}},
      {{"-R", "o/r"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_args::strip(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST_F(Door, OnlyADraftMakingCreateOrReadyIsAskedAboutALaw) {
  // The fixture's checkout is on branch "feat", which names every draft that has no usable number.
  const std::string branch_subject = "pr-draft:feat";
  // No law is stored here, so each draft that gets as far as the store is refused, and the subject
  // in the refusal shows how the words were read. With "x --draft 34" the first two words are
  // skipped and 34 is taken; with "99999999999 --draft 5" the overflow ends the search, so the
  // branch is used and not 5.
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> refused_for;
  } cases[] = {
      {{"pr", "create"}, std::nullopt},
      {{"-R", "o/r", "pr", "create", "--draft"}, branch_subject},
      {{"pr", "--repo", "o/r", "create", "--draft=true"}, branch_subject},
      {{"pr", "create", "--draft=false"}, std::nullopt},
      {{"pr", "create", "--draft=yes"}, std::nullopt},
      {{"pr", "create", "--title", "--draft"}, branch_subject},
      {{"-R"}, std::nullopt},
      {{"pr", "--draft"}, std::nullopt},
      {{"pr", "edit", "12", "--draft"}, std::nullopt},
      {{"pr", "ready", "12", "--draft"}, "pr-draft:o/r#12"},
      {{"pr", "ready", "x", "--draft", "34"}, "pr-draft:o/r#34"},
      {{"pr", "ready", "99999999999", "--draft", "5"}, branch_subject},
      {{"pr", "ready", "--draft"}, branch_subject},
  };
  // Comparing the whole dump also proves that an admitted command carries no refusal text.
  for (const auto& c : cases) {
    auto a = check(c.words);
    if (c.refused_for) {
      EXPECT_EQ(a.dump(), Json({{"admitted", false}, {"refusal", refusal(*c.refused_for)}}).dump())
          << ::testing::PrintToString(c.words);
    } else {
      EXPECT_EQ(a.dump(), R"({"admitted":true})") << ::testing::PrintToString(c.words);
    }
  }
  // Non-string elements are ignored; a detached HEAD has no branch.
  EXPECT_EQ(run_door(Json{{"pr_draft_ready", {{"check", {"pr", 7, "create", "--draft"}}, {"cwd", repo.string()}}}})
                .value("admitted", true),
            false);
  // Detaching needs a commit to point at, so an empty one is made first, with the identity given
  // on the command line to avoid relying on the machine's git settings.
  ASSERT_EQ(testing::run({"/bin/sh", "-c",
                          "cd '" + repo.string() +
                              "' && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m x && "
                              "git checkout -q --detach"})
                .exit_code,
            0);
  // Git exits with 0 and prints no branch here, so the subject comes from the empty name and not
  // from a failed run.
  EXPECT_EQ(check({"pr", "create", "--draft"})["refusal"], refusal("pr-draft:unknown-branch"));
}

TEST_F(Door, OneAttestedOperatorLawAdmitsTheDraftAndAnythingElseRefusesIt) {
  const std::vector<std::string> ready{"pr", "ready", "12", "--draft"};
  // `store` is the raw text of the decisions file. The retraction case leaves one live law out of
  // two and is admitted, while the two-law case is refused although both laws say the same. The
  // damaged row is refused even with a good law beside it.
  struct Case {
    const char* name;
    std::string store;
    bool admitted;
  } cases[] = {
      {"no store", "", false},
      {"one law in another case", law("PR-Draft:O/R#12", "d-1"), true},
      {"two laws", law("pr-draft:o/r#12", "d-1") + law("pr-draft:o/r#12", "d-2"), false},
      {"a retracted one of two",
       law("pr-draft:o/r#12", "d-1") + law("pr-draft:o/r#12", "d-2") +
           Json{{"ts", "2027-02-01T00:00:00Z"},
                {"type", "decision_retracted"},
                {"data", {{"target_decision_id", "d-2"}}}}
               .dump() +
           "\n",
       true},
      {"another decision", law("pr-draft:o/r#12", "d-1", {{"decision", "no drafts"}}), false},
      {"no decision text", law("pr-draft:o/r#12", "d-1", {{"decision", 3}}), false},
      {"chat attested", law("pr-draft:o/r#12", "d-1", {{"authority_source", "chat_attested"}}), false},
      {"before the law cut-over", law("pr-draft:o/r#12", "d-1", Json::object(), "2026-01-01T00:00:00Z"), false},
      {"another PR", law("pr-draft:o/r#13", "d-1"), false},
      {"a damaged row",
       law("pr-draft:o/r#12", "d-1") + R"({"ts":"t","type":"operator_decision","data":{}})"
                                       "\n",
       false},
      {"naming an agent session without an operator prompt",
       law("pr-draft:o/r#12", "d-1", {{"trace", {{"actor_session", "ses_abc"}}}}), false},
  };
  for (const auto& c : cases) {
    // Removing the file first lets the "no store" case run with no file at all rather than an
    // empty one.
    fs::remove(decisions());
    if (!c.store.empty()) write(decisions(), c.store);
    auto a = check(ready);
    // The fallback is the opposite of what is expected, so an answer without "admitted" fails in
    // either direction.
    EXPECT_EQ(a.value("admitted", !c.admitted), c.admitted) << c.name << ": " << a.dump();
  }

  // A law naming its agent session counts when the operator submitted a prompt
  // in that session within the ten minutes before the law.
  constexpr std::int64_t law_ms = 1798761600000;  // 2027-01-01T00:00:00Z
  // The row's own "ts" is the law's time in every case; only "submit_ms" and the session vary. The
  // eleven-minute case would pass if "ts" were what counted.
  auto submit = [](const std::string& session, std::int64_t at) {
    return R"({"ts":"2027-01-01T00:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1",)"
           R"("pane":"%3","via":"pane","resolution":"ok","harness_session":")" +
           session + R"(","submit_ms":)" + std::to_string(at) + "}}\n";
  };
  // The window is 600000 ms: five minutes is 300000 ms and falls inside, eleven minutes is 660000
  // ms and falls outside. The third prompt is only one minute old but belongs to another session.
  struct Witness {
    const char* name;
    std::string journal;
    bool admitted;
  } witnesses[] = {
      {"a prompt five minutes before", submit("ses_abc", law_ms - 5 * 60 * 1000), true},
      {"a prompt eleven minutes before", submit("ses_abc", law_ms - 11 * 60 * 1000), false},
      {"a prompt in another session", submit("ses_other", law_ms - 60 * 1000), false},
  };
  // The law stays the same for all the witnesses, so only the journal decides.
  write(decisions(), law("pr-draft:o/r#12", "d-1", {{"trace", {{"actor_session", "ses_abc"}}}}));
  for (const auto& w : witnesses) {
    write(paths::AgentsHome::from_env().events_jsonl(), w.journal);
    EXPECT_EQ(check(ready).value("admitted", !w.admitted), w.admitted) << w.name;
  }
}

TEST_F(Door, OnlyTheLawsOfTheCheckoutsProjectCountOnceAProjectNamesIt) {
  const std::vector<std::string> ready{"pr", "ready", "12", "--draft"};
  // This makes the checkout the project "app", which turns on the scope filter in `law_authority`;
  // until a project names the checkout, laws of every scope are kept. The path is dumped as a JSON
  // string so that its quoting also holds in YAML.
  write(fs::path(std::getenv("HOME")) / ".jiv" / "settings.yaml",
        "work:\n  projects:\n    app: {path: " + Json(repo.string()).dump() + "}\n");
  struct Case {
    const char* name;
    Json scope;  // null for none
    bool admitted;
  } cases[] = {
      {"the project's own", "project:app", true},
      {"global", "global", true},
      {"another project's", "project:other", false},
      {"unscoped, which is the project jiv's", nullptr, false},
  };
  for (const auto& c : cases) {
    // A null scope writes no "scope" field at all, which is not the same as a field holding null.
    write(decisions(), law("pr-draft:o/r#12", "d-1", c.scope.is_null() ? Json::object() : Json{{"scope", c.scope}}));
    EXPECT_EQ(check(ready).value("admitted", !c.admitted), c.admitted) << c.name;
  }
}

TEST_F(Door, EveryCheckedMergeLeavesItsRequestInTheProvenanceTrail) {
  // Both commands are admitted without the decision store being asked; the merge is recorded
  // because the door records before it looks for a draft flag.
  EXPECT_EQ(check({"--repo", "o/r", "pr", "merge", "12", "--squash"}), (Json{{"admitted", true}}));
  EXPECT_EQ(check({"pr", "view", "12"}), (Json{{"admitted", true}}));
  // The trail is in the project's journal, found from the checkout, and not in the state home's
  // journal that flips use by default.
  auto journal = law_match::project_events_journal_in(repo);
  ASSERT_TRUE(journal);
  const std::string text = event_store::journal_text(*journal, {"decision_span"});
  std::vector<Json> spans;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (auto e = Json::parse(l, nullptr, false); !e.is_discarded() && e.value("type", "") == "decision_span")
      spans.push_back(e["data"]);
  // Exactly one span shows that the view left none.
  ASSERT_EQ(spans.size(), 1u) << text;
  EXPECT_EQ(spans[0]["span_kind"], "merge_requested");
  EXPECT_EQ(spans[0]["pr"], 12);
  // The door strips "--repo" before it records, so this value is found from the directory and not
  // from the words.
  EXPECT_EQ(spans[0]["repo"], "o/r");
  EXPECT_EQ(spans[0]["path"], "gh_proxy");
}

TEST_F(Door, TheRuleIsOffOnlyForAFalseSetting) {
  // A draft "create" with no law stored is refused while the rule is on, so "admitted" here
  // directly shows that the rule is off.
  const std::vector<std::string> create{"pr", "create", "--draft"};
  struct Case {
    std::string toml;
    bool admitted;
  } cases[] = {
      {"[pr]\nopen_ready = false\n", true},      {"[pr]\nopen_ready = \"false\"\n", true},
      {"[pr]\nopen_ready = 0\n", false},         {"[pr]\nopen_ready = true\n", false},
      {"[pr]\nopen_ready = \"False\"\n", false},
  };
  for (const auto& c : cases) {
    // Each round replaces the project's setting. The integer 0 and the string "False" look like
    // false but must leave the rule on.
    write(repo / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(check(create).value("admitted", !c.admitted), c.admitted) << c.toml;
    // The same setting is in place, but without a directory it is not consulted, so even the false
    // cases are refused.
    EXPECT_EQ(check(create, false).value("admitted", true), false) << "without a cwd the rule is on";
  }
  write(repo / ".jiv" / "config.toml", "[pr]\nopen_ready = false\n");
  EXPECT_FALSE(open_ready(repo));
  EXPECT_TRUE(open_ready(std::nullopt));
}

TEST_F(Door, AFlipRunsGhReadyAndJournalsItsOutcome) {
  const fs::path journal = decision_index::default_state_path() / "events.jsonl";
  // The prepared answer is keyed by the argument line that `flip_op` builds, so a change in its
  // words or their order has to be made here too.
  testing::gh_answer(fake, "pr ready 12 --repo o/r", "");
  auto a = flip({{"pr", 12}, {"repo", "o/r"}, {"node", "ab-1"}, {"cwd", repo.string()}});
  EXPECT_EQ(a.dump(), R"({"outcome":"flipped","receipt":"flipped","journaled":true})");
  auto ev = events(journal);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["source"], "daemon");
  EXPECT_EQ(ev[0]["data"].dump(), R"({"pr":12,"repo":"o/r","node":"ab-1","outcome":"flipped"})");

  // No repo: no --repo, and the event names "unknown-repo"; stdout is the error when stderr is blank.
  testing::gh_answer(fake, "pr ready 7", "  no PR \n", "  \n", 1);
  // Stderr holds only blanks, so the trimmed stdout, "no PR", becomes the error.
  a = flip({{"pr", 7}, {"cwd", repo.string()}});
  EXPECT_EQ(a.dump(), R"({"outcome":"error","receipt":"flip refused: no PR","journaled":true})");
  ev = events(journal);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["data"].dump(), R"({"pr":7,"repo":"unknown-repo","node":"","outcome":"error","error":"no PR"})");

  // The text is 300 characters long and changes letter at 150, so the expected 200 are 150 of "e"
  // and 50 of "f". A cut from the wrong end or of the wrong length would show.
  const std::string long_err = std::string(150, 'e') + std::string(150, 'f');
  testing::gh_answer(fake, "pr ready 8 --repo o/r", "", long_err, 1);
  a = flip({{"pr", 8}, {"repo", "o/r"}});
  EXPECT_EQ(a["receipt"], "flip refused: " + long_err.substr(0, 200));
  EXPECT_EQ(events(journal).back()["data"]["error"], long_err.substr(0, 200));

  // pr missing or not an integer is 0.
  testing::gh_answer(fake, "pr ready 0", "");
  // The string "12" is not an integer, so the command run is "pr ready 0", the one answered above.
  EXPECT_EQ(flip({{"pr", "12"}})["outcome"], "flipped");
}

TEST_F(Door, AFlipIsSparedByALawAndStoodDownByTheRule) {
  // The law names pull request 12 only. Number 13 has none, so its flip goes on to the setting and
  // stands down.
  write(decisions(), law("pr-draft:o/r#12", "d-1"));
  auto a = flip({{"pr", 12}, {"repo", "o/r"}, {"cwd", repo.string()}});
  EXPECT_EQ(a.dump(), R"({"outcome":"spared","receipt":"spared by operator ruling at pr-draft:o/r#12"})");
  write(repo / ".jiv" / "config.toml", "[pr]\nopen_ready = false\n");
  a = flip({{"pr", 13}, {"repo", "o/r"}, {"cwd", repo.string()}});
  EXPECT_EQ(a.dump(), R"({"outcome":"stand_down","receipt":"open_ready=false; no flip"})");
  EXPECT_EQ(calls(), "") << "neither ran gh";
}

TEST_F(Door, AJournalOutsideTheSystemsOwnIsRefusedAndTheStateHomesWritten) {
  // The file name is an accepted one, so only the directory can cause the refusal.
  const fs::path elsewhere = testing::tree() / "elsewhere" / "events.jsonl";
  const fs::path space = paths::events_path(repo);
  testing::gh_answer(fake, "pr ready 3", "");
  auto a = flip({{"pr", 3}, {"journal", elsewhere.string()}});
  EXPECT_EQ(a["receipt"], "flipped (journal " + elsewhere.string() + " refused; wrote to the state home's journal)");
  EXPECT_FALSE(fs::exists(elsewhere));
  // The parent must be missing as well: a refused path may not leave even a directory behind.
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
  EXPECT_EQ(events(decision_index::default_state_path() / "events.jsonl").size(), 1u);
  // A repository space's journal is accepted, so the receipt has no note and the event lands there
  // instead.
  a = flip({{"pr", 3}, {"journal", space.string()}});
  EXPECT_EQ(a["receipt"], "flipped");
  EXPECT_EQ(events(space).size(), 1u);
}

TEST_F(Door, ARequestWithoutAnOpIsAnsweredWithItsError) {
  // The cases are a check that is a string and not an array, a payload that is not an object, an
  // empty payload and a request that is itself an array. Each must be answered with this error
  // rather than throw.
  const std::string no_op = R"({"error":"pr_draft_ready needs a check or flip op"})";
  for (const Json& r : {Json{{"pr_draft_ready", {{"check", "pr create --draft"}}}}, Json{{"pr_draft_ready", 5}},
                        Json{{"pr_draft_ready", Json::object()}}, Json::array()})
    EXPECT_EQ(run_door(r).dump(), no_op) << r.dump();
}

TEST(DraftRun, AChildIsBoundedWithItsWholeGroupAndItsEndIsReported) {
  // An exit code other than 0 is passed on unchanged, and the two streams are kept apart.
  auto ok = run_bounded({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, std::nullopt, std::chrono::seconds(5));
  EXPECT_EQ(ok.code, 4);
  EXPECT_EQ(ok.stdout_text, "out\n");
  EXPECT_EQ(ok.stderr_text, "err\n");
  auto missing = run_bounded({(testing::tree() / "nothing").string()}, std::nullopt, std::chrono::seconds(5));
  EXPECT_EQ(missing.code, 127);
  // In the shell `$$` is its own process id, so it kills itself and ends without an exit code,
  // which is reported as 127 like a failed start.
  EXPECT_EQ(run_bounded({"/bin/sh", "-c", "kill -9 $$"}, std::nullopt, std::chrono::seconds(5)).code, 127);

  const fs::path pid_file = testing::tree() / "helper.pid";
  // The shell starts a long sleep in the background, writes down its process id and waits, so the
  // one-second limit is sure to strike. Killing only the shell would leave the sleep running.
  auto hung = run_bounded({"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"}, std::nullopt,
                          std::chrono::seconds(1));
  EXPECT_EQ(hung.code, 124);
  EXPECT_EQ(hung.stdout_text, "");
  EXPECT_EQ(hung.stderr_text, "timed out");
  const int helper = std::stoi(testing::read_file(pid_file));
  // Signal 0 delivers nothing and only tests whether the process exists. The test polls because a
  // killed process can stay visible until it is reaped.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(helper, 0) != 0; })) << "the helper outlived the deadline";
}

TEST_F(Door, AHangingGhIsAFlipError) {
  testing::EnvScope hang("FAKE_GH_HANG", "1");
  // One second replaces the default limit of thirty for `gh`, which keeps the test short.
  auto a = flip({{"pr", 12}, {"repo", "o/r"}}, Limits{.git = std::chrono::seconds(1), .gh = std::chrono::seconds(1)});
  // A timeout leaves "timed out" as stderr, so it takes the same route as any failed run: error
  // outcome, receipt and journal entry.
  EXPECT_EQ(a.dump(), R"({"outcome":"error","receipt":"flip refused: timed out","journaled":true})");
  const int grandchild = std::stoi(testing::read_file(fake / "gh-grandchild.pid"));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

}  // namespace
}  // namespace jiv::pr_draft_ready
