/*
 * Tests the hook at two levels. The first tests call its functions in process: a payload is
 * normalized and becomes a decision, a decision becomes terminal markers, and a stored record is
 * weighed to tell whether a report is due. The later ones start the jiv-agents program through a
 * small fixture and look at what it leaves behind: requests at a fake daemon, bytes in a file that
 * takes the terminal's place, and record and pin files. Runs within one test share those files, so
 * the order of the calls matters: an earlier run decides whether a later one reports or writes.
 */
#include "hooks/session_state/session_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/frame_server.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "hooks/core/adapter.h"

namespace jiv::session_state {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fakes::FrameServer;
using testing::tree;

// OSC 133 shell-integration marks: C says that output begins, D;0 that the command ended with
// status 0. The hook uses the pair to open and close a turn.
const std::string kStart = "\x1b]133;C\x07";
const std::string kEnd = "\x1b]133;D;0\x07";

// Takes the same route for each case: normalize the payload for the harness, look up that
// harness's session_state job in the packaged contract, and let decide() combine the two. The
// contract is static, so it is loaded once for the whole table.
std::optional<Decision> decide_for(const std::string& harness, const std::string& event, const Json& payload) {
  static const auto contract = harness_capabilities::HarnessContract::packaged();
  EXPECT_TRUE(contract.has_value());
  auto e = hook::adapter::normalize(harness, event, payload);
  return decide(contract->hook_job(harness, "session_state"), event, e);
}

TEST(SessionStateDecision, FollowsTheHarnessWiring) {
  struct Case {
    std::string harness, event;
    Json payload;
    std::optional<std::pair<std::string, std::string>> want;  // state, detail
  };
  // The rows come in contrasts. PreToolUse is blocked or working depending on the tool name,
  // PostModelSwitch gives a decision once the payload names a model, and a Notification blocks a
  // claude session but means nothing for codex.
  const std::vector<Case> cases = {
      {"claude", "Notification", {{"session_id", "s"}, {"message", "Permission needed"}},
       std::pair{"blocked", "Permission needed"}},
      {"claude", "PreToolUse", {{"tool_name", "ExitPlanMode"}}, std::pair{"blocked", "plan approval requested"}},
      {"claude", "PreToolUse", {{"tool_name", "AskUserQuestion"}}, std::pair{"blocked", "asking the user"}},
      {"claude", "PreToolUse", {{"tool_name", "Bash"}}, std::pair{"working", ""}},
      {"claude", "UserPromptSubmit", Json::object(), std::pair{"working", ""}},
      {"claude", "Stop", Json::object(), std::pair{"done", ""}},
      {"claude", "PostModelSwitch", Json::object(), std::nullopt},
      {"claude", "PostModelSwitch", {{"to_model", "opus"}}, std::pair{"model", ""}},
      {"claude", "SessionStart", Json::object(), std::nullopt},
      {"codex", "Notification", {{"message", "x"}}, std::nullopt},
      {"codex", "Stop", Json::object(), std::pair{"done", ""}},
      {"gemini", "Stop", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.harness + " " + c.event + " " + c.payload.dump());
    auto d = decide_for(c.harness, c.event, c.payload);
    // ASSERT leaves the test on a mismatch, so past this line both sides hold a value or both are
    // empty, and the dereferences below cannot hit an empty optional.
    ASSERT_EQ(d.has_value(), c.want.has_value());
    if (!d) continue;
    EXPECT_EQ(d->state, c.want->first);
    EXPECT_EQ(d->detail, c.want->second);
  }
}

TEST(SessionStateMarkers, OpenAndCloseTurns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(marker_bytes("done", "Stop", false), V{kEnd});
  // With an active target the end of one turn is also the start of the next. The order matters:
  // closing must come before opening, or the new turn would be closed at once.
  EXPECT_EQ(marker_bytes("done", "Stop", true), (V{kEnd, kStart}));
  EXPECT_EQ(marker_bytes("working", "UserPromptSubmit", false), V{kStart});
  // A tool call happens inside a turn that is already open, so it writes nothing, even with an
  // active target.
  EXPECT_EQ(marker_bytes("working", "PreToolUse", true), V{});
  EXPECT_EQ(marker_bytes("blocked", "Notification", false), V{});
  EXPECT_EQ(marker_bytes("model", "PostModelSwitch", false), V{});
  // ESC, ], 133, ;, C and BEL make 8 bytes, and ;0 adds two more for the end mark. The sizes prove
  // that the hex escapes in the literals stop where intended.
  EXPECT_EQ(kStart.size(), 8u);
  EXPECT_EQ(kEnd.size(), 10u);
}

TEST(SessionStateRecord, RepeatsAnUnchangedStateOnlyAfterTwoMinutes) {
  testing::EnvScope env({{"XDG_RUNTIME_DIR", (tree() / "run").string()}});
  fs::create_directories(tree() / "run");
  const Decision working{"working", "", std::nullopt};
  const Decision blocked{"blocked", "Permission needed", std::nullopt};
  auto path = state_record_path("sess.1/a");
  ASSERT_TRUE(path);
  // The dot and the slash of the session id both become underscores, so the id cannot name a path
  // outside the pin directory.
  EXPECT_EQ(path->filename(), "state-sess_1_a");
  const uint64_t now = now_secs();
  struct Case {
    std::optional<std::string> record;
    Decision d;
    bool want;
  };
  // A record reads "state seconds detail". Ages of 30 and 119 seconds suppress a repeat, while 121
  // seconds makes it due. A changed state or detail is due at any age, and "Permission" against
  // "Permission needed" shows that a prefix is no match. A time in the future, a missing or
  // malformed one, and one too large for 64 bits also make the report due, so a damaged record
  // cannot silence a session.
  const std::vector<Case> cases = {
      {std::nullopt, working, true},
      {"working " + std::to_string(now - 30) + " ", working, false},
      {"working " + std::to_string(now - 119) + " ", working, false},
      {"working " + std::to_string(now - 121) + " ", working, true},
      {"working " + std::to_string(now + 600) + " ", working, true},
      {"working " + std::to_string(now - 30) + " ", blocked, true},
      {"blocked " + std::to_string(now - 30) + " Permission needed", blocked, false},
      {"blocked " + std::to_string(now - 30) + " Permission", blocked, true},
      {"working", working, true},
      {"working x1 ", working, true},
      {"working  ", working, true},
      {"working 99999999999999999999999 ", working, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.value_or("<none>") + " / " + c.d.state);
    std::error_code ec;
    // Each case starts without a record; otherwise the one left by the case before would stand in
    // for the missing record.
    fs::remove(*path, ec);
    if (c.record) testing::write_file(*path, *c.record);
    EXPECT_EQ(should_report("sess.1/a", c.d), c.want);
  }
  // Closes the loop: what mark_reported writes must be read back by should_report as fresh and
  // equal, detail included.
  mark_reported("sess.1/a", blocked);
  const std::string rec = testing::read_file(*path);
  EXPECT_EQ(rec.rfind("blocked ", 0), 0u) << rec;
  EXPECT_EQ(rec.substr(rec.size() - std::string(" Permission needed").size()), " Permission needed");
  EXPECT_FALSE(should_report("sess.1/a", blocked));
}

TEST(SessionStatePins, APinDirectoryOfAnotherOwnerOrALinkIsRefused) {
  fs::create_directories(tree() / "run");
  testing::EnvScope env({{"XDG_RUNTIME_DIR", (tree() / "run").string()}, {"TMPDIR", std::nullopt}});
  auto dir = runtime_pin_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), "jiv-turn-pins-" + std::to_string(::geteuid()));
  // Mode 0700 keeps other users from reading or planting pins and records.
  EXPECT_EQ(testing::mode_of(*dir), 0700u);
  // A name someone else planted as a link must not become the pin directory.
  fs::create_directories(tree() / "elsewhere");
  fs::create_directories(tree() / "run2");
  // The last component of the directory found above is the name the hook will look for, so the
  // link sits exactly where the pin directory would be created.
  fs::create_directory_symlink(tree() / "elsewhere", tree() / "run2" / *(--dir->end()));
  testing::EnvScope env2({{"XDG_RUNTIME_DIR", (tree() / "run2").string()}});
  EXPECT_FALSE(runtime_pin_dir());
  EXPECT_FALSE(state_record_path("s"));
  // With no place for a record there is nothing to compare with, and the answer is to report:
  // repeated reports are preferred to lost ones.
  EXPECT_TRUE(should_report("s", Decision{"working", "", std::nullopt}));
}

// The hook run as the harness runs it, with the daemon's socket served by a stand-in.
struct Hook {
  fs::path run_dir = tree() / "run";
  fs::path tty = tree() / "tty";
  std::map<std::string, std::optional<std::string>> env;

  // The pane, server and session variables are given no value here, so that a pane the tests
  // themselves run in does not leak into the hook. A test that needs a pane sets them in env
  // before its call.
  Hook() {
    fs::create_directories(run_dir);
    env = {{"XDG_RUNTIME_DIR", run_dir.string()}, {"JIV_TURN_MARKER_TTY", tty.string()}, {"JIV_PANE", std::nullopt},
           {"JIV_PANE_EPOCH", std::nullopt},      {"JIV_SERVER", std::nullopt},          {"JIV_SESSION", std::nullopt}};
  }
  // Passes the payload on standard input and checks on every call what holds for each outcome:
  // exit status 0 and nothing on standard output.
  testing::ProcResult call(const std::vector<std::string>& words, const Json& payload,
                           std::optional<fs::path> cwd = std::nullopt) {
    std::vector<std::string> argv = {testing::bin("jiv-agents").string(), "hook", "session-state"};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::RunOptions o;
    o.env = env;
    o.input = payload.dump();
    o.cwd = cwd;
    auto r = testing::run(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    return r;
  }
};

fs::path sock() { return paths::AgentsHome::from_env().supervisor_sock(); }

Json request_params(const std::string& body) { return Json::parse(body).at("params"); }

TEST(SessionStateHook, ReportsOncePerStateAndAtOnceOnAChange) {
  fs::create_directories(sock().parent_path());
  FrameServer server(sock(), FrameServer::Mode::ok);
  Hook h;
  const Json work = {{"session_id", "sess-1"}, {"tool_name", "Bash"}};
  h.call({"--harness", "claude", "PreToolUse"}, work);
  h.call({"--harness", "claude", "PreToolUse"}, work);
  // Two equal calls, one request: the second run finds the record of the first, unchanged and less
  // than two minutes old.
  ASSERT_EQ(server.requests().size(), 1u);
  auto first = Json::parse(server.requests()[0]);
  EXPECT_EQ(first.at("method"), "agent.report");
  std::vector<std::string> keys;
  for (auto& [k, v] : first.at("params").items()) keys.push_back(k);
  // The exact key list shows that an empty detail and an absent posture are left out rather than
  // sent empty. The JSON type keeps insertion order, so the order is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "seq", "state"}));
  EXPECT_TRUE(first.at("params").at("seq").is_number_unsigned());

  h.call({"--harness", "claude", "Notification"}, {{"session_id", "sess-1"}, {"message", "Permission needed"}});
  ASSERT_EQ(server.requests().size(), 2u);
  auto blocked = request_params(server.requests()[1]);
  EXPECT_EQ(blocked.at("state"), "blocked");
  EXPECT_EQ(blocked.at("reason"), "Permission needed");
  // Each call is a process of its own, so the sequence number must grow across runs and cannot
  // come from a counter in memory.
  EXPECT_GT(blocked.at("seq").get<uint64_t>(), first.at("params").at("seq").get<uint64_t>());

  // Back to work is a change again, so it goes at once.
  h.call({"--harness=claude", "PreToolUse"}, work);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(request_params(server.requests()[2]).at("state"), "working");

  // The codex wiring through the split form; a session with no decision sends nothing.
  h.call({"--harness=codex", "PreToolUse"}, {{"session_id", "sess-2"}, {"tool_name", "shell"}});
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(request_params(server.requests()[3]).at("session_id"), "sess-2");
  // The four calls from here add no request: two events without a decision for their harness, one
  // call without an event and one without a harness. The count therefore stays at four.
  h.call({"--harness", "codex", "Notification"}, {{"session_id", "sess-3"}, {"message", "m"}});
  h.call({"--harness", "gemini", "Stop"}, {{"session_id", "sess-4"}});
  h.call({"--harness", "claude"}, {{"session_id", "sess-5"}});
  h.call({"PreToolUse"}, {{"session_id", "sess-6"}});
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(SessionStateHook, AnAbsentDaemonCountsAsDeliveredAndAFailingOneDoesNot) {
  Hook h;
  const Json work = {{"session_id", "sess-a"}};
  h.call({"--harness", "claude", "UserPromptSubmit"}, work);
  auto record = h.run_dir / ("jiv-turn-pins-" + std::to_string(::geteuid())) / "state-sess-a";
  // Nothing listens on the socket yet, and still the state is recorded. A machine without a daemon
  // thus does not retry on every event.
  EXPECT_EQ(testing::read_file(record).rfind("working ", 0), 0u);

  // A daemon that drops the connection: not delivered, so nothing is recorded.
  fs::create_directories(sock().parent_path());
  FrameServer server(sock(), FrameServer::Mode::close);
  h.call({"--harness", "claude", "Notification"}, {{"session_id", "sess-b"}, {"message", "x"}});
  // The request did reach the server, so the missing record below comes from the failed exchange
  // and not from a report that was never tried. Without a record, the next event is due again.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(record.parent_path() / "state-sess-b"));
}

TEST(SessionStateHook, OnlyThePaneHostGetsMarkers) {
  Hook h;
  h.env["JIV_PANE"] = "3";
  h.env["JIV_PANE_EPOCH"] = "1700000000";
  h.env["JIV_SERVER"] = "main.srv";
  h.call({"--harness", "claude", "UserPromptSubmit"}, {{"session_id", "host"}});
  EXPECT_EQ(testing::read_file(h.tty), kStart);
  // The pin name joins server, pane and epoch, with the dot of "main.srv" made an underscore. The
  // file holds the id of the session that came first.
  auto pin = h.run_dir / ("jiv-turn-pins-" + std::to_string(::geteuid())) / "main_srv-3-1700000000";
  EXPECT_EQ(testing::read_file(pin), "host\n");

  h.call({"--harness", "claude", "UserPromptSubmit"}, {{"session_id", "guest"}});
  // The guest finds the pane pinned by another session, so the terminal file still holds just the
  // host's start mark.
  EXPECT_EQ(testing::read_file(h.tty), kStart);
  h.call({"--harness", "claude", "Stop"}, {{"session_id", "host"}});
  EXPECT_EQ(testing::read_file(h.tty), kStart + kEnd);

  // A new epoch is a new pane: whoever reaches it first holds it.
  h.env["JIV_PANE_EPOCH"] = "1700000001";
  h.call({"--harness", "claude", "Stop"}, {{"session_id", "guest"}});
  EXPECT_EQ(testing::read_file(h.tty), kStart + kEnd + kEnd);

  // A pane name that is not a number pins nothing, so every session writes.
  h.env["JIV_PANE"] = "pane-3";
  h.call({"--harness", "claude", "UserPromptSubmit"}, {{"session_id", "third"}});
  EXPECT_EQ(testing::read_file(h.tty), kStart + kEnd + kEnd + kStart);
}

TEST(SessionStateHook, ADoneTurnOfAnActiveTargetOpensTheNextTurn) {
  Hook h;
  h.env["JIV_PANE"] = "4";
  fs::path repo = tree() / "repo";
  fs::create_directories(repo / "sub");
  ASSERT_EQ(testing::run({"/usr/bin/env", "git", "init", "-q", repo.string()}).exit_code, 0);
  // Runs from a subdirectory, so the target state must be looked up from the repository root that
  // holds .git and not from the working directory.
  h.call({"--harness", "claude", "Stop"}, {{"session_id", "t1"}}, repo / "sub");
  EXPECT_EQ(testing::read_file(h.tty), kEnd);
  testing::write_file(repo / ".jiv" / "target-state.md", "# target\n");
  h.call({"--harness", "claude", "Stop"}, {{"session_id", "t2"}}, repo / "sub");
  // The first end mark is left from t1. The end and start pair comes from t2, after the target
  // file appeared. Without an epoch and a server, t1 does not keep t2 from writing.
  EXPECT_EQ(testing::read_file(h.tty), kEnd + kEnd + kStart);
}

TEST(SessionStateHook, ATerminalNobodyOpensDoesNotHoldTheHook) {
  Hook h;
  h.env["JIV_PANE"] = "5";
  // Opening a FIFO for writing blocks until a reader comes, and here none does. This imitates a
  // terminal that hangs.
  ASSERT_EQ(::mkfifo(h.tty.c_str(), 0600), 0);
  fs::create_directories(sock().parent_path());
  FrameServer server(sock(), FrameServer::Mode::ok);
  // The open of the FIFO never returns; the hook goes on to its report and ends.
  h.call({"--harness", "claude", "UserPromptSubmit"}, {{"session_id", "fifo"}});
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace jiv::session_state
