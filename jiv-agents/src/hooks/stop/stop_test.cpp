/*
 * Drives the stop hook end to end through run_input, with the engine and finalize replaced by
 * fakes while rules, journal, claims and git stay real unless a case swaps them. Each Fixture lays
 * out a work directory, a transcript and a manifest for session S1, runs a payload and returns the
 * exit code with both output streams. The tests then compare that answer with the rows journaled
 * and the words the fakes received. Some cases call translate, the resolvers or the delivery
 * helpers directly, where a full run would hide which step decided.
 */
#include "hooks/stop/stop.h"

#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "hooks/stop/delivery.h"
#include "journal/event_store/query.h"

namespace jiv::stop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::EnvScope;
using testing::read_file;
using testing::tree;
using testing::write_file;

// No harness variable of the machine running the tests may leak into a case.
std::map<std::string, std::optional<std::string>> harness_env(std::optional<std::string> claudecode) {
  // CLAUDECODE is the one variable a case chooses. With "1" a block is a JSON line on stdout with
  // exit 0; when it is unset the block is a line on stderr with exit 2.
  return {{"CLAUDECODE", claudecode},
          {"CLAUDE_PLUGIN_ROOT", std::nullopt},
          {"CODEX_THREAD_ID", std::nullopt},
          {"CODEX_SESSION_ID", std::nullopt},
          {"GEMINI_SESSION_ID", std::nullopt},
          {"OPENCODE_SESSION_ID", std::nullopt},
          {"CLAUDE_CODE_SESSION_ID", std::nullopt},
          {"JIV_HARNESS", std::nullopt},
          {"JIV_EVENTS_PATH", std::nullopt},
          {"GLOBAL_EVENTS_PATH", std::nullopt},
          {"GROK_SESSION_ID", std::nullopt},
          {"GROK_HOME", std::nullopt}};
}

struct Outcome {
  // Starts at a value the hook's tested answers do not use, so an Outcome that was never filled in
  // cannot pass for an allow.
  int code = -1;
  std::string out, err;
};

// What the fakes were asked.
struct Calls {
  // Counts the engine calls. finalize keeps the words of every call in order, while decide_words
  // holds those of the latest engine call only.
  int decide = 0;
  std::vector<std::vector<std::string>> finalize;
  std::vector<std::string> decide_words;
};

// Numbers the fixtures so that cases looping inside one test get separate directories; a counter
// file, marker or journal row from one case would otherwise change the next.
int fixture_count = 0;

struct Fixture {
  // Has to be declared before the paths: members are initialised in declaration order, and dir and
  // transcript use n, as manifest uses dir.
  int n = ++fixture_count;
  fs::path dir = tree() / ("work" + std::to_string(n));
  // The file's stem equals the session id in the manifest. With another name the hook would take
  // the manifest for a different session's and allow the stop without asking the engine.
  fs::path transcript = tree() / ("t" + std::to_string(n)) / "S1.jsonl";
  fs::path manifest = dir / ".jiv" / "target-state.md";
  std::string engine_output;
  int engine_status = 0;
  int finalize_code = 0;
  Calls calls;

  Fixture() {
    fs::create_directories(dir);
    write_file(transcript, "{}\n");
    write_file(manifest, "harness_session_id: S1\njiv_id: N1\ntarget_claim_key: node:N1\ntarget_claim_holder: h\n");
  }

  // The fakes capture this fixture by pointer, so the returned Services must not outlive it. They
  // read the engine and finalize settings when called, which lets a test change those between
  // runs.
  Services services() {
    Services s = default_services();
    s.decide = [this](const loopcheck::args::LoopCheckArgs& a, std::string_view) {
      ++calls.decide;
      calls.decide_words = {a.driver, a.state.string(), a.transcript.string(), a.cwd.string()};
      return std::make_pair(engine_status, engine_output);
    };
    s.finalize = [this](const std::vector<std::string>& w) {
      calls.finalize.push_back(w);
      return finalize_code;
    };
    return s;
  }

  std::string payload() const {
    Json p = {{"session_id", "S1"}, {"transcript_path", transcript.string()}, {"cwd", dir.string()}};
    return p.dump();
  }

  // Both streams are captured around run_input alone, so what Outcome holds is what the hook
  // itself wrote.
  Outcome run(const std::optional<std::string>& input) {
    Services s = services();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.code = run_input(s, input);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }
  Outcome run() { return run(payload()); }

  // Returns the journal rows of one type in query order. A failed query gives an empty list, which
  // then fails the size checks of the tests that expect rows.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(paths::events_path(dir), event_store::EventQuery::of_types({type}));
    if (!rows) return out;
    for (const auto& r : *rows)
      if (r.type == type) out.push_back(Json::parse(r.line));
    return out;
  }
};

// Each case is one engine output with the full answer it must cause: exit code, stdout, stderr,
// journaled class and decision, and the number of finalize runs. "Odd decision" pins that "maybe"
// is journaled as a refusal yet still finalizes, because its termination reason is set.
TEST(StopVerdict, EachVerdictAnswersInTheHarnessForm) {
  struct Case {
    const char* name;
    std::optional<std::string> claudecode;
    std::string output;
    int code;
    std::string out, err_has, klass, decision;
    size_t finalize_runs;
  } cases[] = {
      {"block under claude", "1", R"({"decision":"block","message":"keep going"})", 0,
       "{\"decision\":\"block\",\"reason\":\"keep going\"}\n", "", "actionable-block", "block", 0},
      {"block elsewhere", std::nullopt, R"({"decision":"block","message":"keep going"})", 2, "",
       "target stop-hook: keep going\n", "actionable-block", "block", 0},
      {"live allow", "1", R"({"decision":"allow","message":"fine"})", 0, "", "target stop-hook: fine\n", "live-allow",
       "allow", 0},
      {"terminal keeps the claim", "1", R"({"decision":"allow","termination_reason":"Budget"})", 0, "", "", "terminal",
       "allow", 1},
      {"odd decision refuses", "1", R"({"decision":"maybe","termination_reason":"NoWork","message":"m"})", 0, "",
       "target stop-hook: m\n", "terminal", "refuse", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env(harness_env(c.claudecode));
    Fixture f;
    f.engine_output = c.output;
    Outcome o = f.run();
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    // An empty expectation means that no line with the hook's prefix may appear; other text on
    // stderr is tolerated.
    if (c.err_has.empty())
      EXPECT_EQ(o.err.find("target stop-hook:"), std::string::npos) << o.err;
    else
      EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
    ASSERT_EQ(f.calls.decide, 1);
    // Shows that the fixture's own paths reach the engine after parsing, in the order driver,
    // state, transcript, cwd.
    EXPECT_EQ(f.calls.decide_words,
              (std::vector<std::string>{"target", f.manifest.string(), f.transcript.string(), f.dir.string()}));
    EXPECT_EQ(f.calls.finalize.size(), c.finalize_runs);
    auto ev = f.events("stop_decision");
    // Exactly one decision row per stop: a second would mean that the path through translate
    // journaled twice.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["data"]["class"], c.klass);
    EXPECT_EQ(ev[0]["data"]["decision"], c.decision);
    EXPECT_EQ(ev[0]["data"]["continuation_owner"], "loop_check");
    EXPECT_EQ(ev[0]["source"], "hook");
    auto ticks = f.events("control_plane_tick");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_NE(ticks[0]["data"]["detail"].get<std::string>().find("session=S1"), std::string::npos);
  }
}

TEST(StopVerdict, FinalizeGetsTheEightWordsAndAFailureOnlyNotes) {
  EnvScope env(harness_env("1"));
  Fixture f;
  f.engine_output = R"({"decision":"allow","termination_reason":"HeldOnQuestion","message":"bye"})";
  // A finalize that exits 3 must leave the hook's own exit code at 0, and the engine's message
  // must still follow the note.
  f.finalize_code = 3;
  Outcome o = f.run();
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(f.calls.finalize.size(), 1u);
  EXPECT_EQ(f.calls.finalize[0],
            (std::vector<std::string>{"--state", f.manifest.string(), "--transcript", f.transcript.string(), "--cwd",
                                      f.dir.string(), "--reason", "HeldOnQuestion"}));
  EXPECT_NE(o.err.find("target stop-hook: finalize note (non-blocking): exit 3\n"), std::string::npos);
  EXPECT_NE(o.err.find("target stop-hook: bye\n"), std::string::npos);
}

// Covers both conditions for a release. "Budget" and "DoneAwaitingMerge" keep the claim because of
// the reason, "lane:N1" keeps it because of the key's prefix, and the unknown "SomethingNew"
// releases it.
TEST(StopVerdict, TheNodeClaimIsReleasedOnlyForReleasingReasons) {
  EnvScope env(harness_env("1"));
  struct Case {
    const char* reason;
    const char* key;
    bool released;
  } cases[] = {{"HeldOnQuestion", "node:N1", true}, {"NoWork", "node:N1", true},
               {"Budget", "node:N1", false},        {"DoneAwaitingMerge", "node:N1", false},
               {"SomethingNew", "node:N1", true},   {"NoWork", "lane:N1", false}};
  for (const auto& c : cases) {
    Fixture f;
    write_file(f.manifest, std::string("harness_session_id: S1\njiv_id: N1\ntarget_claim_key: ") + c.key +
                               "\ntarget_claim_holder: h\n");
    claims::AcquireOpts opts;
    opts.pid = getpid();
    // A real claim is taken under the holder named in the manifest. finalize is a fake here, so a
    // claim that is gone afterwards was released by translate.
    ASSERT_TRUE(claims::acquire(c.key, "h", opts).acquired()) << c.reason;
    f.engine_output = std::string(R"({"decision":"allow","termination_reason":")") + c.reason + "\"}";
    EXPECT_EQ(f.run().code, 0);
    auto [state, record] = claims::status(c.key, std::nullopt);
    // No record means the claim is free, so the absence of one is compared with the expected
    // release. The release that follows clears kept claims, since several cases share the key
    // node:N1.
    EXPECT_EQ(!record.has_value(), c.released) << c.reason << " " << c.key;
    (void)claims::release(c.key, "h", std::nullopt, std::nullopt);
  }
}

TEST(StopVerdict, LeadTerminalRunsNoFinalize) {
  EnvScope env(harness_env("1"));
  Fixture f;
  f.engine_output = R"({"decision":"allow","termination_reason":"DonePRGreen"})";
  // Built by hand, because this fixture's manifest would resolve to the target driver; calling
  // translate directly reaches the lead branch without a registry.
  Resolved r{"lead", f.dir, f.manifest};
  Fire fire = build_fire("S1", f.transcript.string(), "", std::nullopt, std::nullopt);
  Services s = f.services();
  ::testing::internal::CaptureStderr();
  int code = translate(s, f.dir, f.engine_output, r, fire, "");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "target stop-hook: lead terminal (DonePRGreen); the lead loop has no plan to stamp\n");
  EXPECT_TRUE(f.calls.finalize.empty());
}

// One fixture is used throughout, because the count is carried from run to run in its counter
// file. The runs make three blocks, one release, one verdict and one new block, hence the six
// decision rows checked at the end.
TEST(StopUnavailable, ThreeHoldsThenReleaseAndAVerdictResetsTheCount) {
  EnvScope env(harness_env("1"));
  Fixture f;
  f.engine_output = "";
  f.engine_status = 1;
  for (int i = 1; i <= 3; ++i) {
    Outcome o = f.run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "{\"decision\":\"block\",\"reason\":\"checker unavailable (" + std::to_string(i) +
                         "/3), keeping session running\"}\n");
    EXPECT_NE(o.err.find("loop-check exited 1 with no decision"), std::string::npos);
  }
  Outcome fourth = f.run();
  EXPECT_EQ(fourth.out, "");
  EXPECT_NE(fourth.err.find("target stop-hook: checker produced no verdict; checker unavailable 4 times; allowing stop "
                            "(ship gate off for this stop)\n"),
            std::string::npos);
  // The counter sits in the worktree's space directory under the session key. Allowing the fourth
  // stop does not clear it; only the verdict in the next run does.
  fs::path counter = paths::space_dir(f.dir) / ".loop-check-unavail-S1";
  EXPECT_EQ(read_file(counter), "4");
  f.engine_output = R"({"decision":"allow"})";
  f.run();
  EXPECT_FALSE(fs::exists(counter));
  f.engine_output = R"({"no_decision":true})";  // JSON without a decision is no verdict
  f.engine_status = 0;
  Outcome again = f.run();
  // Starts again at 1, which shows the count was really reset and not merely hidden. The status is
  // 0 here, so the warning is about the output and not about an exit code.
  EXPECT_NE(again.out.find("(1/3)"), std::string::npos);
  EXPECT_NE(again.err.find("returned unexpected output (not JSON)"), std::string::npos);
  EXPECT_NE(again.err.find("target stop-hook: loop-check output: {\"no_decision\":true}\n"), std::string::npos);
  auto ev = f.events("stop_decision");
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[3]["data"]["decision"], "allow");
  EXPECT_EQ(ev[3]["data"]["class"], "unavailable");
  EXPECT_EQ(ev[0]["data"]["decision"], "block");
  // Rows for an unavailable checker carry no manifest path, because unavailable_block passes none
  // on.
  EXPECT_EQ(ev[0]["data"]["manifest"], "");
}

// The stored text is the count before this stop: "+7" becomes 8 and releases, " 2 " becomes 3 and
// blocks for the last time, and "x" cannot be parsed and starts at 1. Without CLAUDECODE both
// answers go to stderr, so one stream serves all the cases.
TEST(StopUnavailable, CounterTextIsReadAsADecimal) {
  EnvScope env(harness_env(std::nullopt));
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {{"+7", "checker unavailable 8 times"}, {"x", "(1/3)"}, {" 2 ", "(3/3)"}};
  for (const auto& c : cases) {
    Fixture f;
    fs::path counter = paths::space_dir(f.dir) / ".loop-check-unavail-S1";
    write_file(counter, c.stored);
    f.engine_status = 1;
    Outcome o = f.run();
    EXPECT_NE(o.err.find(c.shown), std::string::npos) << c.stored << ": " << o.err;
  }
}

// The engine count of 0 shows that the missing file is noticed before the engine is called, yet it
// uses up a hold like any other missing verdict.
TEST(StopUnavailable, NoTranscriptHoldsWithoutRunningTheEngine) {
  EnvScope env(harness_env(std::nullopt));
  Fixture f;
  fs::remove(f.transcript);
  Outcome o = f.run();
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "target stop-hook: checker unavailable (1/3), keeping session running\n");
  EXPECT_EQ(f.calls.decide, 0);
}

TEST(StopUnavailable, APayloadSessionKeyNeverLeavesTheEventsSpace) {
  EnvScope env(harness_env(std::nullopt));
  Fixture f;
  // No transcript: the session id is the key, and the manifest names it as its own.
  write_file(f.manifest, "session_id: a/../../../escape\n");
  Json p = {{"session_id", "a/../../../escape"}, {"cwd", f.dir.string()}};
  Outcome o = f.run(p.dump());
  EXPECT_EQ(o.code, 2);
  fs::path space = paths::space_dir(f.dir);
  // Slashes become underscores and the dots stay, so the whole key is one file name. Used raw, the
  // path would climb out of the space directory to the first of the two places checked below.
  EXPECT_TRUE(fs::exists(space / ".loop-check-unavail-a_.._.._.._escape"));
  EXPECT_FALSE(fs::exists(space.parent_path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(space.parent_path().parent_path().parent_path() / "escape"));
}

TEST(StopVisitor, NoManifestAllowsAndJournals) {
  EnvScope env(harness_env("1"));
  Fixture f;
  fs::remove(f.manifest);
  // An empty payload names no session, so the visitor is allowed in silence; the named run after
  // it prints the line.
  Outcome empty = f.run("");
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  Outcome named = f.run();
  EXPECT_EQ(named.out, "");
  // S1 is listed once although both the session id and the transcript's name carry it.
  EXPECT_EQ(named.err, "loop-check: no manifest names session S1; visitor allowed (tried: S1)\n");
  EXPECT_EQ(f.calls.decide, 0);
  auto ev = f.events("stop_decision");
  ASSERT_FALSE(ev.empty());
  // The last row is taken because the named stop is the later of the two runs.
  const Json& d = ev.back()["data"];
  EXPECT_EQ(d["driver"], "visitor");
  EXPECT_EQ(d["class"], "visitor");
  EXPECT_EQ(d["harness_output_contract"], "empty");
  EXPECT_EQ(d["correlation_id"], "stop:S1:stop");
  EXPECT_EQ(d["manifest"], "");
}

TEST(StopVisitor, TheVisitorLineShowsThePayloadsControlCharactersAsEscapes) {
  EnvScope env(harness_env("1"));
  Fixture f;
  fs::remove(f.manifest);
  // The id holds an escape, a bell and a newline. Printed raw they would act on the terminal or
  // split the line in two; the expected text keeps them visible on one line.
  Json p = {{"session_id", "S\x1b]0;owned\x07\n1"}, {"cwd", f.dir.string()}};
  Outcome o = f.run(p.dump());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err,
            "loop-check: no manifest names session S\\x1b]0;owned\\x07\\n1; visitor allowed (tried: "
            "S\\x1b]0;owned\\x07\\n1)\n");
}

// Needs no environment scope, because run_input returns for an unreadable payload before it looks
// at a session or a harness.
TEST(StopVisitor, UnreadablePayloadAllows) {
  Fixture f;
  Outcome o = f.run(std::nullopt);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "target stop-hook: unreadable payload; allowing\n");
}

TEST(StopForeign, AnotherSessionsManifestLetsTheStopThrough) {
  EnvScope env(harness_env(std::nullopt));
  Fixture f;
  // Found through the session id, but the transcript is another session's.
  write_file(f.manifest, "harness_session_id: S1\njiv_id: N1\n");
  fs::path other = f.transcript.parent_path() / "T7.jsonl";
  write_file(other, "{}\n");
  Json p = {{"session_id", "S1"}, {"transcript_path", other.string()}, {"cwd", f.dir.string()}};
  Outcome o = f.run(p.dump());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(f.calls.decide, 0);
  auto ev = f.events("stop_decision");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"]["class"], "foreign-manifest");
  EXPECT_EQ(ev[0]["data"]["node_id"], "N1");
  // Compared in canonical form, since resolve_across_worktrees returns the manifest path that way.
  EXPECT_EQ(ev[0]["data"]["manifest"], fs::canonical(f.manifest).string());
}

TEST(StopResident, SessionKeyMatchesTheResidentOrItsDashedTail) {
  fs::path m = tree() / "m.md";
  write_file(m, "harness_session_id: abc\n");
  EXPECT_TRUE(resident_matches(m, "abc"));
  EXPECT_TRUE(resident_matches(m, "rollout-2025-abc"));
  // The dash is what separates a prefix from the id, so a bare suffix match is not enough.
  EXPECT_FALSE(resident_matches(m, "xabc"));
  EXPECT_FALSE(resident_matches(m, ""));
  // A harness id written as null counts as absent, which lets the check fall through to jiv_id.
  write_file(m, "harness_session_id: null\njiv_id: J\n");
  EXPECT_TRUE(resident_matches(m, "J"));
  EXPECT_FALSE(resident_matches(tree() / "missing.md", "J"));
}

// Goes through the Grok envelopes: a subagent's stop and one without a promptId end silently, a
// full one reaches the engine, and ids the store does not hold are reported.
TEST(StopGrok, EnvelopeShapes) {
  EnvScope env(harness_env(std::nullopt));
  Fixture f;
  fs::path grok = tree() / "grok";
  EnvScope g("GROK_HOME", grok.string());
  Outcome sub = f.run(R"({"hookEventName":"stop","subagentType":"x","promptId":"p","sessionId":"S1"})");
  EXPECT_EQ(sub.code, 0);
  EXPECT_EQ(sub.out + sub.err, "");
  Outcome noprompt = f.run(R"({"hookEventName":"stop","sessionId":"S1"})");
  EXPECT_EQ(noprompt.out + noprompt.err, "");
  EXPECT_EQ(f.calls.decide, 0);

  // The store names the transcript; the manifest is the session's by jiv id.
  write_file(grok / "sessions" / "proj" / "G1" / "chat_history.jsonl", "{}\n");
  // The manifest has no harness id, so the session can be recognised only by its jiv id. The
  // payload gives no transcript either; the path checked in the fake must come from the store.
  write_file(f.manifest, "jiv_id: G1\n");
  f.engine_output = R"({"decision":"allow"})";
  std::string seen;
  Services s = f.services();
  // Replaces the fixture's fake in order to see the payload text itself, so this run does not add
  // to the fixture's engine count.
  s.decide = [&](const loopcheck::args::LoopCheckArgs& a, std::string_view payload) {
    seen = std::string(payload);
    EXPECT_EQ(a.transcript, grok / "sessions" / "proj" / "G1" / "chat_history.jsonl");
    return std::make_pair(0, std::string(R"({"decision":"allow"})"));
  };
  Json env_payload = {{"hookEventName", "stop"},
                      {"promptId", "p"},
                      {"sessionId", "G1"},
                      {"cwd", f.dir.string()},
                      {"lastAssistantMessage", "done"}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_input(s, env_payload.dump()), 0);
  ::testing::internal::GetCapturedStderr();
  // The original keys keep their order and the snake_case message is appended at the end. The
  // comparison is exact, so a change in key order or spacing would fail it.
  EXPECT_EQ(seen, R"({"hookEventName":"stop","promptId":"p","sessionId":"G1","cwd":")" + f.dir.string() +
                      R"(","lastAssistantMessage":"done","last_assistant_message":"done"})");

  Outcome missing = f.run(R"({"hookEventName":"stop","promptId":"p","sessionId":"nope"})");
  EXPECT_NE(missing.err.find("target stop-hook: grok session store read for nope: none\n"), std::string::npos);
  // An id with a parent step in it is looked up like any other and finds nothing, even though a
  // session named G1 exists.
  Outcome evil = f.run(R"({"hookEventName":"stop","promptId":"p","sessionId":"../G1"})");
  EXPECT_NE(evil.err.find("grok session store read for ../G1: none"), std::string::npos);
}

TEST(StopAcrossWorktrees, FirstListedWorktreeWinsAndTheHookDirectoryIsLast) {
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  // ASSERT inside this lambda leaves only the lambda, so after a failed git command the test goes
  // on and fails again in the checks below.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions opts;
    opts.env["GIT_CONFIG_NOSYSTEM"] = "1";
    auto r = testing::run(argv, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  git({"init", "-q", "-b", "main"});
  // Name and email are given on the command line so that the commit works without a user
  // configuration; worktree add then has a commit to check out.
  git({"-c", "user.email=a@b", "-c", "user.name=n", "commit", "-q", "--allow-empty", "-m", "i"});
  git({"worktree", "add", "-q", (tree() / "wt1").string()});
  write_file(tree() / "wt1" / ".jiv" / "target-state.md", "harness_session_id: S9\n");
  // Both worktrees name S9, so the result shows the order: git lists the main worktree first. Its
  // owner_cwd also shows that the root may differ from the directory holding the manifest.
  write_file(repo / ".jiv" / "target-state.md", "harness_session_id: S9\nowner_cwd: /elsewhere\n");
  auto r = resolve_across_worktrees(repo, {"", "S9"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, fs::path("/elsewhere"));
  EXPECT_EQ(r->manifest, fs::canonical(repo / ".jiv" / "target-state.md"));
  fs::remove(repo / ".jiv" / "target-state.md");
  r = resolve_across_worktrees(repo, {"S9"});
  ASSERT_TRUE(r);
  // With the main manifest gone the linked worktree is found. It records no owner_cwd, so the root
  // is the worktree path itself, made canonical on both sides in case the two spellings differ.
  EXPECT_EQ(fs::canonical(r->root), fs::canonical(tree() / "wt1"));
  EXPECT_FALSE(resolve_across_worktrees(repo, {"S8"}));
  // Outside any repository only the directory itself is searched.
  fs::path lone = tree() / "lone";
  write_file(lone / ".jiv" / "target-state.md", "claude_session_id: C1\n");
  r = resolve_across_worktrees(lone, {"C1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, lone);
}

TEST(StopAcrossWorktrees, GitIsAskedOnlyWhenThereIsASessionToLookFor) {
  fs::path repo = tree() / "asked";
  fs::create_directories(repo);
  testing::RunOptions opts;
  opts.env["GIT_CONFIG_NOSYSTEM"] = "1";
  ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q", "-b", "main"}, opts).exit_code, 0);
  // A git on PATH that logs each call and hands it to the real one.
  fs::path bin = tree() / "logging-git";
  fs::path log = tree() / "git-calls.log";
  // The wrapper writes its arguments to the log and then replaces itself with the real git, so
  // results stay genuine while each call leaves a trace. The setup above uses the absolute path
  // and is not logged.
  write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  auto calls = [&] { return fs::exists(log) ? read_file(log) : std::string(); };
  write_file(repo / ".jiv" / "target-state.md", "harness_session_id: S9\n");
  // Blank and whitespace candidates must not start git, and neither must a marker lookup for a
  // Fire without ids; the empty log below covers both.
  EXPECT_FALSE(resolve_across_worktrees(repo, {"", " "}));
  Fire none = build_fire("", "", "", std::nullopt, std::nullopt);
  EXPECT_FALSE(delivery_pending_for(repo, none, std::nullopt));
  EXPECT_EQ(calls(), "");
  // With a session the worktrees are listed and the marker directory is asked for.
  auto r = resolve_across_worktrees(repo, {"", "S9"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->manifest, fs::canonical(repo / ".jiv" / "target-state.md"));
  EXPECT_NE(calls().find("worktree list --porcelain"), std::string::npos) << calls();
  // Inside a repository the marker lives in the git directory and its name has a jiv- prefix,
  // unlike the dotted name used under .jiv elsewhere.
  write_file(repo / ".git" / "jiv-delivery-finalize-pending-.K.one.md", "x\n");
  EXPECT_EQ(delivery_pending_for(repo, build_fire("K", "", "", std::nullopt, std::nullopt), std::nullopt),
            fs::canonical(repo) / ".git" / "jiv-delivery-finalize-pending-.K.one.md");
  EXPECT_NE(calls().find("rev-parse --git-path jiv-delivery-finalize-pending-"), std::string::npos) << calls();
}

TEST(StopDelivery, FailedFinalizeKeepsTheMarkerAndALaterStopRetriesFromIt) {
  EnvScope env(harness_env("1"));
  Fixture f;
  // Kept for later, since the marker must hold the same text as the manifest that is deleted
  // further down.
  std::string manifest_text = read_file(f.manifest);
  f.engine_output = R"({"decision":"allow","termination_reason":"DoneDelivery","message":"shipped"})";
  f.finalize_code = 1;
  Outcome first = f.run();
  EXPECT_EQ(first.out, "{\"decision\":\"block\",\"reason\":\"generic delivery finalization failed; will retry\"}\n");
  // Outside a repository the marker sits in the worktree root's .jiv.
  fs::path marker = f.dir / ".jiv" / ".delivery-finalize-pending-.S1.N1.md";
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_file(marker), manifest_text);
  ASSERT_EQ(f.calls.finalize.size(), 1u);
  // Word 1 is the value after --state: finalize works on the preserved copy, not on the manifest.
  EXPECT_EQ(f.calls.finalize[0][1], marker.string());

  // The manifest is gone: the marker is found by the scan and finalize is retried
  // without asking the engine.
  fs::remove(f.manifest);
  f.finalize_code = 0;
  // Taken before the retry, so the check below proves that this stop added no engine call.
  int decides = f.calls.decide;
  Outcome retry = f.run();
  EXPECT_EQ(retry.code, 0);
  EXPECT_EQ(retry.out, "");
  // The exact match also shows that the first verdict's "shipped" does not reappear; a retry
  // speaks with its own fixed message.
  EXPECT_EQ(retry.err, "target stop-hook: retrying generic delivery finalization\n");
  EXPECT_EQ(f.calls.decide, decides);
  ASSERT_EQ(f.calls.finalize.size(), 2u);
  EXPECT_EQ(f.calls.finalize[1][1], marker.string());
  EXPECT_EQ(f.calls.finalize[1][7], "DoneDelivery");
  // The marker goes only after finalize succeeded, which ends the retries.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(StopDelivery, MarkerScanPrefersTheNewestNamedThenContent) {
  EnvScope env(harness_env(std::nullopt));
  fs::path dir = tree() / "w";
  fs::create_directories(dir / ".jiv");
  Fire fire = build_fire("K", "", "", std::nullopt, std::nullopt);
  fs::path a = dir / ".jiv" / ".delivery-finalize-pending-.K.one.md";
  fs::path b = dir / ".jiv" / ".delivery-finalize-pending-.K.two.md";
  write_file(a, "x\n");
  write_file(b, "x\n");
  // Sets the first file's times to 1000 seconds after the epoch, so the other is clearly newer
  // without a wait between the two writes.
  struct timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(a.c_str(), old), 0);
  EXPECT_EQ(delivery_pending_for(dir, fire, std::nullopt), b);
  fs::remove(a);
  fs::remove(b);
  // These names carry another key, so the two files can match K only through the ids in their
  // text.
  fs::path c1 = dir / ".jiv" / ".delivery-finalize-pending-.other.b.md";
  fs::path c2 = dir / ".jiv" / ".delivery-finalize-pending-.other.a.md";
  write_file(c1, "harness_session_id: K\n");
  write_file(c2, "claude_session_id: K\n");
  EXPECT_EQ(delivery_pending_for(dir, fire, std::nullopt), c2);
  EXPECT_FALSE(delivery_pending_for(dir, build_fire("", "", "", std::nullopt, std::nullopt), std::nullopt));
  // The manifest's harness id stands in for the Fire's empty key, and "session" fills the place of
  // a missing jiv id.
  EXPECT_EQ(retry_id_for("harness_session_id: H\n", build_fire("", "", "", std::nullopt, std::nullopt)), "H.session");
  // The slash in the jiv id becomes an underscore: K, the joining dot and ".._x" give "K..._x".
  EXPECT_EQ(retry_id_for("jiv_id: ../x\n", fire), "K..._x");
}

TEST(StopGoal, ADelegatedGoalEndsTheRunAndARefusalBlocks) {
  EnvScope env(harness_env("1"));
  Fixture f;
  Json p = Json::parse(f.payload());
  // The owner names the target driver and this manifest's jiv id, so the goal is recognised as
  // belonging to this session and the stop passes without the engine.
  p["goal"] = {{"objective", "ship"}, {"continuation_owner", "target:N1"}};
  Outcome delegated = f.run(p.dump());
  EXPECT_EQ(delegated.code, 0);
  EXPECT_EQ(delegated.out, "");
  EXPECT_EQ(f.calls.decide, 0);
  // A goal that is present but not an object blocks the stop; treating it as absent would have
  // sent the run on to the engine.
  p["goal"] = "not an object";
  Outcome refused = f.run(p.dump());
  EXPECT_EQ(refused.out, "{\"decision\":\"block\",\"reason\":\"goal truth is unreadable: expected an object\"}\n");
  auto ev = f.events("stop_decision");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["data"]["class"], "delegated-to-goal");
  EXPECT_EQ(ev[1]["data"]["class"], "refusal");
  EXPECT_EQ(ev[1]["data"]["harness_output_contract"], "json_block");
}

TEST(StopRules, FirstBlockingFireEndsTheRunAfterEveryNotice) {
  EnvScope env(harness_env(std::nullopt));
  Fixture f;
  Services s = f.services();
  std::vector<std::string> noticed;
  // The notice comes before the nudge and the block last, so the result shows which fire wins: the
  // first that holds the stop, here the nudge, and not the stronger one.
  s.rules = [](const fs::path&, std::string_view) {
    RuleFire notice{"notify", "", RuleFire::Notice{"a", "b", std::nullopt}};
    RuleFire nudge{"nudge", "please check", std::nullopt};
    RuleFire block{"block", "later", std::nullopt};
    return std::vector<RuleFire>{notice, nudge, block};
  };
  s.notify = [&](const RuleFire::Notice& n) { noticed.push_back(n.first + n.second); };
  ::testing::internal::CaptureStderr();
  int code = run_input(s, f.payload());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 2);
  // The exact match shows that the later block's message was not printed as well.
  EXPECT_EQ(err, "target stop-hook: please check\n");
  EXPECT_EQ(noticed, std::vector<std::string>{"ab"});
  EXPECT_EQ(f.calls.decide, 0);
}

}  // namespace
}  // namespace jiv::stop
