#include "session/finalize/finalize.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "session/finalize/front_end.h"
#include "session/finalize/testing/front_end_fixture.h"
#include "session/finalize/testing/note_fixture.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/run_state.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Strings = std::vector<std::string>;
using Knobs = std::map<std::string, std::optional<std::string>>;

// Written to the manifest as `jiv_id` and expected back as the session id in events. The
// postmortem's title uses just the part before the first hyphen, 20260105T093000Z.
constexpr const char* kRun = "20260105T093000Z-wx12-0a1b2c";

struct Outcome {
  int code = 0;
  std::string out, err;
};

// Both captures start before the run and are collected after it, so each Outcome holds the text of
// one finalize and a test can compare standard error exactly, even when it finalizes twice.
Outcome finalize(const Strings& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.code = run_finalize(words);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// A session's checkout with its manifest, the journals and the note directories
// under the test's tree, and the front end's stand-ins.
struct Session {
  // `manifest_extra` is placed before the closing `---` of the manifest, so each line passed in
  // must end with a newline or it would run into that marker.
  explicit Session(Knobs knobs = {}, std::string manifest_extra = "")
      : git_identity({{"GIT_AUTHOR_NAME", "t"},
                      {"GIT_AUTHOR_EMAIL", "t@t"},
                      {"GIT_COMMITTER_NAME", "t"},
                      {"GIT_COMMITTER_EMAIL", "t@t"},
                      {"JIV_LOOPCHECK_JIV_BIN", t::fake_bin("jiv").string()}}),
        fe(std::move(knobs)), work(t::tree() / "work"), events(t::tree() / "events.jsonl"),
        global(t::tree() / "global.jsonl") {
    testing::make_repo(work, 1);
    t::write_file(work / ".jiv" / "target-state.md",
                  std::string("---\njiv_id: ") + kRun + "\n" + manifest_extra + "---\n");
    // The manifest is committed so that the checkout starts clean. Left untracked it would count
    // as uncommitted work, and the tests that expect no rescue commit, or exactly one, would fail.
    testing::git(work, {"add", "-A"});
    testing::git(work, {"commit", "-q", "-m", "manifest"});
  }

  // Journals and note directories are all given explicitly and lie under the test's tree, so the
  // defaults are not exercised here; the interrupted-session test builds its own words to reach
  // those.
  Strings words(const std::string& reason) const {
    return {"--state",         (work / ".jiv" / "target-state.md").string(),
            "--cwd",           work.string(),
            "--reason",        reason,
            "--events",        events.string(),
            "--global-events", global.string(),
            "--handoffs-dir",  (t::tree() / "handoffs").string(),
            "--postmortems-dir", (t::tree() / "postmortems").string()};
  }

  // The journal's events of `type`, oldest first, as stored.
  std::vector<nlohmann::json> of_type(const fs::path& journal, const std::string& type) const {
    std::vector<nlohmann::json> out;
    // This JSON type sorts object keys, so the results suit lookups by name but cannot show the
    // stored key order. A test that cares about the order parses the raw lines instead. A
    // malformed line throws and fails the test.
    for (const auto& line : lines_of(journal, {type})) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Returns the stored text of the events of the given types. Empty lines are dropped, so the size
  // of the result is the number of events.
  static std::vector<std::string> lines_of(const fs::path& journal, const Strings& types) {
    std::vector<std::string> out;
    std::istringstream in(event_store::journal_text(journal, types));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  // Every line a finalize writes.
  std::size_t lines(const fs::path& journal) const {
    return lines_of(journal, {"session_finalized", "session_finalize_failed", "run_summary", "transition_rejected"})
        .size();
  }

  // The session's run log brought to `events`, in order.
  void run_log(std::initializer_list<run_state::RunEvent> steps) const {
    // A failed assertion returns from this helper only, not from the calling test, which then goes
    // on with a shorter run log and fails at its later checks.
    for (auto e : steps) ASSERT_TRUE(run_state::append_transition(run_log_path(work), kRun, e));
  }

  // Declared first because members are initialized in declaration order: the author and committer
  // names must be in the environment before the constructor's body makes its commits. For the same
  // reason it is the last of the members to be undone.
  t::EnvScope git_identity;
  jiv::testing::FrontEnd fe;
  fs::path work, events, global;
};

TEST(Finalize, UsageErrorsAndHelp) {
  const std::string usage_head = "jiv-agents finalize - terminal-only side-effect writer (step 6)\n";
  // The table also pins two less obvious rules: `help` and `-h` are honoured even where a flag's
  // value is expected, and reasons are case-sensitive, so `donePRGreen` is unknown although
  // `DonePRGreen` is accepted.
  struct Case {
    Strings words;
    std::string first_line;  ///< of standard error; empty for help
    int code;
  } cases[] = {
      {{}, "finalize: --state, --cwd and --reason are required", 2},
      {{"--cwd"}, "finalize: --cwd needs a value", 2},
      {{"--foo", "x"}, "finalize: unknown flag: --foo", 2},
      {{"--state", "s", "--cwd", "c"}, "finalize: --state, --cwd and --reason are required", 2},
      {{"--state", "s", "--cwd", "c", "--reason", "donePRGreen"},
       "finalize: unknown termination reason: donePRGreen", 2},
      {{"--reason", "help"}, "", 0},
      {{"--state", "-h"}, "", 0},
  };
  for (const auto& c : cases) {
    auto got = finalize(c.words);
    EXPECT_EQ(got.code, c.code) << c.first_line;
    if (c.first_line.empty()) {
      // The first line is compared with a literal as well, since the comparison with the constant
      // alone would pass whatever the usage text said.
      EXPECT_EQ(got.out.rfind(usage_head, 0), 0u) << got.out;
      EXPECT_EQ(got.out, std::string(kFinalizeUsage) + "\n");
      EXPECT_EQ(got.err, "");
    } else {
      // An error puts its own line first and the usage after it, both on standard error; standard
      // output stays empty so that a caller reading it gets nothing.
      EXPECT_EQ(got.err, c.first_line + "\n" + std::string(kFinalizeUsage) + "\n");
      EXPECT_EQ(got.out, "");
    }
  }
}

// The same message is printed for both reasons, but the exit code differs: a delivery that cannot
// be finalized is a failure (1), while a session without work has nothing to lose (0).
TEST(Finalize, AMissingManifestFinalizesNothing) {
  Session s;
  fs::remove(s.work / ".jiv" / "target-state.md");
  for (const auto& [reason, code] : std::vector<std::pair<std::string, int>>{{"DoneDelivery", 1}, {"NoWork", 0}}) {
    auto got = finalize(s.words(reason));
    EXPECT_EQ(got.code, code) << reason;
    EXPECT_EQ(got.err, "finalize: manifest " + (s.work / ".jiv" / "target-state.md").string() +
                           " unreadable (No such file or directory); nothing to finalize (likely delegated/archived)\n");
  }
  // The run must stop before its first side effect: not even an empty journal is created, and the
  // ledger's child is not started.
  EXPECT_FALSE(fs::exists(s.events));
  EXPECT_TRUE(s.fe.argvs("python3").empty());
}

// The plain path for a session that did nothing: one closing event in each journal, one run
// summary, one ledger record and a push to the parent. A second finalize must then change nothing.
TEST(Finalize, NoWorkClosesOnceWithTheEventsKeysInOrder) {
  Session s;
  auto got = finalize(s.words("NoWork"));
  ASSERT_EQ(got.code, 0) << got.err;
  auto closing = s.of_type(s.events, "session_finalized");
  ASSERT_EQ(closing.size(), 1u) << got.err;
  // The ordered JSON type keeps keys as written. Steps that did not apply still appear, as null or
  // false, so the event has the same keys whatever happened.
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(
      std::string(R"({"session_id":")") + kRun +
      R"(","termination_reason":"NoWork","ship":false,"ledger_written":true,"stamped":false,)"
      R"("handoff_path":null,"postmortem_path":null,"terminal_stop_marked":false,"graph_node_id":null,)"
      R"("auto_merge_armed":false,"auto_merge_source":"unknown","wip_commit_sha":null,"wip_branch":null,)"
      R"("outstanding_filed":false})");
  // The key order is part of the event: compare the data as stored.
  auto stored = Session::lines_of(s.events, {"session_finalized"});
  // Comparing the dumped text makes a changed key order fail, which comparing two sorted JSON
  // values would not.
  EXPECT_EQ(nlohmann::ordered_json::parse(stored.at(0)).at("data").dump(), expected.dump());
  EXPECT_EQ(closing[0].value("source", ""), "hook");
  EXPECT_EQ(s.of_type(s.global, "session_finalized").size(), 1u);
  auto summary = s.of_type(s.events, "run_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].value("outcome", ""), "FAILED");
  const Strings register_run = register_args((s.work / ".jiv" / "target-state.md").string(), "", "NoWork", std::nullopt);
  // Equality with a one-element list also proves that no other front end module ran for this
  // reason; the shipped session below has a further one.
  EXPECT_EQ(s.fe.argvs("python3"), std::vector<Strings>{register_run});
  auto jiv_runs = s.fe.argvs("jiv");
  EXPECT_TRUE(std::any_of(jiv_runs.begin(), jiv_runs.end(), [](const Strings& argv) {
    return argv.size() > 2 && argv[0] == "doctor" && argv[1] == "event" && argv[2] == "push-parent";
  })) << s.fe.calls().size();

  // The counts are taken before the second run, so the checks after it show that neither journal
  // grew and no child was started again.
  const std::size_t project_lines = s.lines(s.events), global_lines = s.lines(s.global);
  const std::size_t calls = s.fe.calls().size();
  auto again = finalize(s.words("NoWork"));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, std::string("finalize: session ") + kRun + " ledger already recorded (non-ship); early-return\n");
  EXPECT_EQ(s.lines(s.events), project_lines);
  EXPECT_EQ(s.lines(s.global), global_lines);
  EXPECT_EQ(s.fe.calls().size(), calls);
}

// A failed ledger step does not change the exit code, but the session gets
// `session_finalize_failed` instead of `session_finalized`. Since prior_finalize_ship looks only
// for the latter, the next run is not ended early and can do the work again.
TEST(Finalize, AFailedLedgerRecordIsRetriedByTheNextRun) {
  Session s(Knobs{{"FAKE_PYTHON_REGISTER_EXIT", "1"}, {"FAKE_PYTHON_REGISTER_STDERR", "boom\n"}});
  auto got = finalize(s.words("NoWork"));
  EXPECT_EQ(got.code, 0);
  EXPECT_NE(got.err.find("finalize: ledger record failed: jiv.cost._register exit Some(1): boom\n"), std::string::npos)
      << got.err;
  auto failed = s.of_type(s.events, "session_finalize_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["failed_steps"], nlohmann::json::array({"ledger"}));
  EXPECT_EQ(failed[0]["data"]["ledger_written"], false);
  EXPECT_TRUE(s.of_type(s.events, "session_finalized").empty());

  t::EnvScope healed("FAKE_PYTHON_REGISTER_EXIT", std::nullopt);
  auto next = finalize(s.words("NoWork"));
  EXPECT_EQ(next.code, 0);
  EXPECT_EQ(s.of_type(s.events, "session_finalized").size(), 1u) << next.err;
  // One failed call and one retry: the second run really repeated the ledger step rather than just
  // writing the closing event.
  EXPECT_EQ(s.fe.argvs("python3").size(), 2u);
}

// A delivery needs a recorded verdict. Without one the finalize exits 1, names `delivery_receipt`
// as the failed step and writes no closing event, which leaves the session open to a later
// finalize.
TEST(Finalize, ADeliveryWithoutAReceiptFails) {
  Session s;
  auto got = finalize(s.words("DoneDelivery"));
  EXPECT_EQ(got.code, 1);
  EXPECT_NE(got.err.find("finalize: selected delivery verdict event missing\n"), std::string::npos) << got.err;
  auto failed = s.of_type(s.events, "session_finalize_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["failed_steps"], nlohmann::json::array({"delivery_receipt"}));
  // `ship` is true even in this failed event, so a reader must go by the event's type as well as
  // the flag before taking a session as shipped.
  EXPECT_EQ(failed[0]["data"]["ship"], true);
  EXPECT_TRUE(s.of_type(s.events, "session_finalized").empty());
}

TEST(Finalize, AShippedSessionEndsEarlyAfterwards) {
  Session s({}, "claude_session_id: k-1\n");
  // The address is given with a space on each side; the handoff and the run summary are both
  // expected to carry it trimmed.
  t::write_file(s.fe.fake_dir / "answers" / "pr-info", R"({"pr": 7, "url": " https://github.com/o/r/pull/7 "})");
  auto got = finalize(s.words("DonePRGreen"));
  ASSERT_EQ(got.code, 0) << got.err;
  auto closing = s.of_type(s.events, "session_finalized");
  ASSERT_EQ(closing.size(), 1u) << got.err;
  EXPECT_EQ(closing[0]["data"]["ship"], true);
  ASSERT_TRUE(closing[0]["data"]["handoff_path"].is_string());
  const auto handoff = testing::lines_of(t::read_file(closing[0]["data"]["handoff_path"].get<std::string>()));
  ASSERT_GE(handoff.size(), 9u);
  // git ends its output with a newline; taking 40 characters keeps the full commit hash and drops
  // it.
  const std::string head = testing::git(s.work, {"rev-parse", "HEAD"}).substr(0, 40);
  // Only the first nine lines are fixed, and the size check above keeps the iterator range valid.
  // The manifest names no node or plan, hence the `-` placeholders, and the idempotency keys use
  // the first seven characters of the commit hash.
  EXPECT_EQ(std::vector<std::string>(handoff.begin(), handoff.begin() + 9),
            (std::vector<std::string>{"# Session handoff: Untitled", "", std::string("- session: `") + kRun + "`",
                                      "- node: `-`", "- plan: `-`", "- PR: https://github.com/o/r/pull/7",
                                      "- completed_commit: `" + head + "`",
                                      "- idempotency_keys: `pr_create:" + head.substr(0, 7) + "`, `merge:" +
                                          head.substr(0, 7) + "`",
                                      "- cost: $1.50"}));
  EXPECT_TRUE(closing[0]["data"]["postmortem_path"].is_string());
  auto summary = s.of_type(s.events, "run_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].value("outcome", ""), "SUCCESS");
  EXPECT_EQ(summary[0]["data"].value("pr_url", ""), "https://github.com/o/r/pull/7");
  const Strings advise = verify_advise_args("", "", kRun, "DonePRGreen", s.events.string(), s.global.string());
  auto runs = s.fe.argvs("python3");
  // Searched for rather than compared with the whole list, because other front end modules run for
  // a shipped session too.
  EXPECT_NE(std::find(runs.begin(), runs.end(), advise), runs.end());

  const std::size_t lines = s.lines(s.events);
  auto again = finalize(s.words("DonePRGreen"));
  EXPECT_EQ(again.code, 0);
  // A shipped session is reported with a different message from a non-ship one, so the text shows
  // which of the two earlier results ended this run.
  EXPECT_EQ(again.err, std::string("finalize: session ") + kRun + " already finalized (ship); early-return\n");
  EXPECT_EQ(s.lines(s.events), lines);
}

// Covers a stop in the middle of work: the dirty file goes to a rescue branch, a postmortem is
// written, the node's claim is released and the last question is filed for the operator, each of
// them once.
TEST(Finalize, AnInterruptedSessionIsRescuedReviewedReleasedAndItsQuestionFiled) {
  const fs::path home = t::tree() / "home";
  // HOME points into the test's tree and the variables that could redirect the paths are cleared,
  // so the corrections log is expected under this home and the user's own files are not touched.
  t::EnvScope env{{{"HOME", home.string()},
                   {"POSTMORTEMS_DIR", std::nullopt},
                   {"POSTMORTEM_CORRECTIONS_LOG", std::nullopt},
                   {"JIV_HOME", std::nullopt},
                   {"JIV_CONFIG", std::nullopt}}};
  Session s({}, "graph_node_id: N1\ntarget_claim_key: node:N1\ntarget_claim_holder: S1\n");
  testing::git(s.work, {"checkout", "-q", "-b", "feature"});
  t::write_file(s.work / "f1.txt", "changed\n");
  const fs::path transcript = t::tree() / "transcript.jsonl";
  // This closing message is used twice below: as the text of the corrections entry and as the open
  // question that must lead to one `inbox outstanding ask`.
  const std::string last = "Please confirm the schema change before I go on";
  t::write_file(transcript, R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
                                last + "\"}]}}\n");
  // Built by hand to add the transcript and to leave out both note directories, so that finalize
  // has to choose their places itself.
  Strings words = {"--state",         (s.work / ".jiv" / "target-state.md").string(),
                   "--cwd",           s.work.string(),
                   "--reason",        "Interrupted",
                   "--transcript",    transcript.string(),
                   "--events",        s.events.string(),
                   "--global-events", s.global.string()};
  auto got = finalize(words);
  ASSERT_EQ(got.code, 0) << got.err;
  auto closing = s.of_type(s.events, "session_finalized");
  ASSERT_EQ(closing.size(), 1u) << got.err;
  const auto& data = closing[0]["data"];

  // The main checkout must not move: the work goes to a rescue branch.
  ASSERT_TRUE(data["wip_branch"].is_string());
  const std::string branch = data["wip_branch"];
  EXPECT_EQ(branch.rfind("wip/", 0), 0u) << branch;
  // The event must name the tip of the rescue branch, so that the work can be found from the
  // journal alone.
  EXPECT_EQ(data["wip_commit_sha"], testing::git(s.work, {"rev-parse", branch}).substr(0, 40));
  EXPECT_EQ(testing::git(s.work, {"log", "-1", "--format=%s", branch}),
            "WIP: session terminated (Interrupted) with uncommitted work\n");
  // The first newline ends the commit message itself and the second is added by `git log` after
  // the entry.
  EXPECT_TRUE(testing::git(s.work, {"log", "-1", "--format=%B", branch})
                  .ends_with("Rescued to branch " + branch + "; the checked-out branch was not moved.\n\n"))
      << testing::git(s.work, {"log", "-1", "--format=%B", branch});
  EXPECT_EQ(testing::git(s.work, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  // The leading space means the index is untouched: the file is still modified and unstaged, just
  // as the session left it, although its content is now committed on the rescue branch.
  EXPECT_EQ(testing::git(s.work, {"status", "--porcelain"}), " M f1.txt\n");

  ASSERT_TRUE(data["postmortem_path"].is_string());
  const std::string postmortem = data["postmortem_path"];
  const auto doc = testing::lines_of(t::read_file(postmortem));
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc[0], "# Postmortem: 20260105T093000Z");
  const fs::path log = home / ".jiv" / "logs" / "corrections.log";
  const auto corrections = testing::lines_of(t::read_file(log));
  ASSERT_EQ(corrections.size(), 1u);
  // The entry ties together the claim holder from the manifest, the postmortem's path, and the
  // reason with the last message. Only the end is compared because what comes before it is not
  // fixed by the test.
  EXPECT_TRUE(corrections[0].ends_with(" | S1 | target-postmortem | " + postmortem + " | Interrupted: " + last))
      << corrections[0];
  // Readable and writable by the owner alone, since the log quotes text from the session.
  EXPECT_EQ(t::mode_of(log) & 0777, 0600u);

  auto jiv_runs = s.fe.argvs("jiv");
  const Strings release = {"agents", "claim", "release", "node:N1", "--holder", "S1", "--stamp-do"};
  // The key and holder must be passed on exactly as the manifest states them, and a count of one
  // rules out a second release in the same run.
  EXPECT_EQ(std::count(jiv_runs.begin(), jiv_runs.end(), release), 1);
  auto asks = std::count_if(jiv_runs.begin(), jiv_runs.end(), [](const Strings& argv) {
    return argv.size() > 2 && argv[0] == "inbox" && argv[1] == "outstanding" && argv[2] == "ask";
  });
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(data["outstanding_filed"], true);

  // A second finalize of the stopped session ends early: nothing is filed again.
  auto again = finalize(words);
  EXPECT_EQ(again.err, std::string("finalize: session ") + kRun + " ledger already recorded (non-ship); early-return\n");
  EXPECT_EQ(s.fe.argvs("jiv").size(), jiv_runs.size());
}

// The session's checkout holds a front end tree of its own, and finalize runs with that checkout
// as its working directory. The Python child must still be the configured interpreter, not the one
// found there.
TEST(Finalize, TheCheckoutsOwnFrontEndTreeIsNeverRun) {
  Session s;
  jiv::testing::make_front_end_tree(s.work);
  auto got = finalize(s.words("NoWork"));
  EXPECT_EQ(got.code, 0) << got.err;
  auto calls = s.fe.calls();
  std::size_t modules = 0;
  for (const auto& c : calls) {
    const std::string program = c.value("program", "");
    if (!program.ends_with("python3")) continue;
    ++modules;
    EXPECT_EQ(program, s.fe.python.string());
  }
  // Guards the loop above, which would pass without checking anything if no Python child had been
  // recorded.
  EXPECT_EQ(modules, 1u);
}

TEST(Finalize, AFinishedRunClosesItsRunLog) {
  Session s;
  // These two transitions bring the run to `sealing`, the state from which `finalize_done` closes
  // it.
  s.run_log({run_state::RunEvent::dispatch_classified, run_state::RunEvent::terminal_decided});
  auto got = finalize(s.words("NoWork"));
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_TRUE(s.of_type(s.events, "blocked").empty()) << "a run that found no work is not routed";
  auto state = run_state::fold_run_state(run_log_path(s.work), kRun);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, run_state::RunState::closed);
  EXPECT_NE(t::read_file(run_log_path(s.work)).find("finalize_done"), std::string::npos);
  EXPECT_TRUE(s.of_type(s.events, "transition_rejected").empty());
}

// Unlike a session that found no work, one that stopped without progress gets a `blocked` event.
// It carries the run and the manifest's node, and its turn is built from the reason: NoProgress
// gives `terminal:NoProgress`.
TEST(Finalize, ASessionThatDidNotDeliverIsRoutedOnce) {
  Session s({}, "graph_node_id: N-4\n");
  s.run_log({run_state::RunEvent::dispatch_classified, run_state::RunEvent::terminal_decided});
  auto got = finalize(s.words("NoProgress"));
  EXPECT_EQ(got.code, 0) << got.err;
  for (const auto& journal : {s.events, s.global}) {
    auto rows = s.of_type(journal, "blocked");
    ASSERT_EQ(rows.size(), 1u) << journal;
    EXPECT_EQ(rows[0]["run"], kRun);
    EXPECT_EQ(rows[0]["node"], "N-4");
    EXPECT_EQ(rows[0]["data"]["class"], "stuck");
    EXPECT_EQ(rows[0]["data"]["turn"], "terminal:NoProgress");
  }
}

// Another process holds the run log's lock for longer than finalize waits. The transition is then
// refused and journaled in both journals as `observer_io`, while the closing event and exit code 0
// show that the refusal does not stop the steps after it.
TEST(Finalize, ARunLogLockedPastItsWaitIsJournaledAndTheSessionStillCloses) {
  Session s;
  s.run_log({run_state::RunEvent::dispatch_classified, run_state::RunEvent::terminal_decided});
  t::ChildProcesses children;
  ASSERT_GT(children.lock_holder(run_log_path(s.work).string()), 0);
  auto got = finalize(s.words("NoWork"));
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(s.of_type(s.events, "session_finalized").size(), 1u);
  for (const auto& journal : {s.events, s.global}) {
    auto rejected = s.of_type(journal, "transition_rejected");
    ASSERT_EQ(rejected.size(), 1u) << journal;
    EXPECT_EQ(rejected[0]["data"]["event"], "finalize_done");
    EXPECT_EQ(rejected[0]["data"]["kind"], "observer_io");
  }
  auto state = run_state::fold_run_state(run_log_path(s.work), kRun);
  ASSERT_TRUE(state);
  // The run stays where `terminal_decided` left it, so its state does not claim a close that was
  // never written.
  EXPECT_EQ(*state, run_state::RunState::sealing);
}

// Two real processes race over one session with a dirty file. Exactly one may do the work, so
// there is one closing event, one summary, one ledger call and one rescue commit; a second rescue
// would raise the commit count from 3 to 4.
TEST(Finalize, TwoFinalizesAtOnceCloseTheSessionOnce) {
  Session s;
  t::write_file(s.work / "dirty.txt", "unsaved\n");
  const auto words = s.words("NoWork");
  t::ChildProcesses children;
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      int code = run_finalize(words);
      // `_exit` does not flush stdio buffers, so they are flushed by hand. It is used because a
      // normal exit would run the test program's exit handlers in the forked child as well.
      std::fflush(nullptr);
      ::_exit(code);
    }
    ASSERT_GT(p, 0);
    pids.push_back(p);
  }
  for (pid_t p : pids) {
    int status = -1;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    // Both must exit with 0: the process that finds the session already closed has nothing left to
    // do, which is not an error.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(s.of_type(s.events, "session_finalized").size(), 1u);
  EXPECT_EQ(s.of_type(s.events, "run_summary").size(), 1u);
  EXPECT_EQ(s.fe.argvs("python3").size(), 1u);
  // The repository's two commits and one rescue of the dirty file.
  EXPECT_EQ(testing::git(s.work, {"rev-list", "--all", "--count"}), "3\n");
}

}  // namespace
}  // namespace jiv::finalize
