// A background Claude spawn and a Claude ask through jiv-agents against the
// claude stand-in and its supervisor: the argument list and environment of
// `claude --bg`, the printed line with the supervisor's receipt, the registry row,
// the journal, and the endings of a crashed, slow, refusing or garbage-printing
// stand-in. Every supervisor a test starts is killed by the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "claude_supervisor.h"
#include "daemon_support.h"
#include "graph/lock/agent_lock.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using claude_support::daemon_dir;
using claude_support::fixture_claude;
using claude_support::Supervisor;
using daemon_support::agents_home;
using daemon_support::events_of;
using json_text::Json;

// Environment shared by the jiv-agents runs here. The listed variables are mapped to nullopt
// rather than to an empty string, so that harness settings of whoever runs the tests do not steer
// the program.
RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions o;
  for (const char* v : {"JIV_HARNESS_NAME",
                        "JIV_HARNESS_SESSION_ID",
                        "CODEX_THREAD_ID",
                        "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID",
                        "GEMINI_SESSION_ID",
                        "OPENCODE_SESSION_ID",
                        "CLAUDE_SESSION_ID",
                        "CLAUDECODE_SESSION_ID",
                        "CLAUDECODE",
                        "JIV_BIN",
                        "JIV_PY",
                        "JIV_AGENT_SELF",
                        "ANTHROPIC_BASE_URL",
                        "CLAUDE_CODE_USE_BEDROCK",
                        "CLAUDE_CONFIG_DIR",
                        "CLAUDE_CODE_USE_VERTEX",
                        "JIV_WORKER_ADD_DIRS",
                        "ANTHROPIC_MODEL",
                        "JIV_ROUTE_PROVIDER",
                        "JIV_NODE"})
    o.env[v] = std::nullopt;
  // Only the system directories are on PATH. They are still needed: ClaudeBirthExec runs `sh` by
  // its bare name.
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.env["JIV_CLAUDE_BIN"] = fixture_claude().string();
  o.env["JIV_CLAUDE_DAEMON_DIR"] = daemon_dir().string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.env["JIV_FAKE_LOG_ENV"] = "JIV_AGENT_SELF,JIV_AGENT_HARNESS,CLAUDE_CONFIG_DIR";
  o.cwd = tree();
  // Applied last, so a test's own value wins over the defaults above. ClaudeBirthExec relies on
  // this: JIV_AGENT_SELF is first mapped to nullopt by the loop and then becomes "me".
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

void knob(const std::string& name, const std::string& value) { write_file(tree() / "fake" / "knobs" / name, value); }

ProcResult agents(std::vector<std::string> args, const RunOptions& o) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

std::vector<Json> bg_calls() {
  std::vector<Json> out;
  std::ifstream in(tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = json_text::parse(line);
    if (v && !(*v)["argv"].empty() && (*v)["argv"][0] == "--bg") out.push_back(*v);
  }
  return out;
}

// Start time of a process as text, 0 when it cannot be read. Together with the pid it identifies
// one process even if the pid is used again later: pid 4321 started at 98765 gives the incarnation
// "4321:98765".
std::string start_of(pid_t pid) {
  return std::to_string(process_proof::process_start_time(static_cast<std::uint32_t>(pid)).value_or(0));
}

TEST(ClaudeBgSpawn, RunsEndToEndAndPrintsTheReceipt) {
  Supervisor sup;
  auto r = agents(
      {"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "-m", "opus", "--yolo", "fix", "it"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto calls = bg_calls();
  ASSERT_EQ(calls.size(), 1u);
  auto argv = calls[0]["argv"].get<std::vector<std::string>>();
  // Eight fixed arguments, compared exactly below, and the prompt as the ninth. A new flag in the
  // launch changes this count and the slice taken from it.
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
            (std::vector<std::string>{"--bg", "--name", "w", "--permission-mode", "bypassPermissions", "--model",
                                      "opus", "--"}));
  // The words `fix` and `it` were separate arguments and must arrive joined by a space. Only
  // containment is checked, so the prompt may carry other text around them.
  EXPECT_NE(argv[8].find("fix it"), std::string::npos);
  EXPECT_EQ(calls[0]["env"]["JIV_AGENT_SELF"], "w");
  EXPECT_EQ(calls[0]["env"]["JIV_AGENT_HARNESS"], "claude");
  EXPECT_EQ(calls[0]["cwd"], tree().string());

  auto reg = state::load_registry(agents_home() / "registry.json");
  ASSERT_OK(reg);
  const auto* row = reg->find("w");
  ASSERT_NE(row, nullptr);
  // The id is not known before the run, so the registry's copy becomes the reference: the receipt,
  // the session id and the journal event are all compared with it.
  const std::string short_id = row->short_id;
  ASSERT_EQ(short_id.size(), 8u);
  // Comparing the whole line as text fixes the order of the keys and the single closing newline as
  // well as the values. The incarnation is that of the supervisor, not of the job.
  EXPECT_EQ(r.out, "{\"name\":\"w\",\"short_id\":\"" + short_id +
                       "\",\"harness\":\"claude\",\"model\":\"opus\",\"status\":\"live\","
                       "\"permission_mode_requested\":\"bypassPermissions\",\"durability\":\"daemon-owned\","
                       "\"incarnation\":\"" +
                       std::to_string(sup.pid()) + ":" + start_of(sup.pid()) + "\",\"endpoint\":\"" +
                       (daemon_dir() / "w" / short_id / "control.sock").string() + "\"}\n");
  EXPECT_EQ(row->harness, "claude");
  EXPECT_EQ(row->provider, "anthropic");
  EXPECT_EQ(row->route_provider_id, "anthropic");
  EXPECT_EQ(row->substrate, "thread");
  EXPECT_EQ(row->origin, "spawn");
  EXPECT_EQ(row->status, state::AgentStatus::Live);
  ASSERT_TRUE(row->harness_session_id.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // session id must be the short id, a dash and then anything. The same idiom checks prefixes of
  // stderr further down.
  EXPECT_EQ(row->harness_session_id->rfind(short_id + "-", 0), 0u);
  EXPECT_EQ(row->model, "opus");
  EXPECT_EQ(row->requested_model, "opus");
  EXPECT_EQ(row->model_basis, "requested");
  EXPECT_EQ(row->cwd, tree().string());
  EXPECT_EQ(row->log_path, (agents_home() / "logs" / "w.log").string());
  EXPECT_TRUE(fs::exists(agents_home() / "logs" / "w.log"));
  // The time itself varies, so only its length is compared, 20 characters: whole seconds with a
  // closing Z.
  EXPECT_EQ(row->created_at.size(), std::string("2026-01-01T00:00:00Z").size());

  auto done = events_of("agent_ask_done");
  ASSERT_EQ(done.size(), 1u);
  auto data = done[0]["data"];
  EXPECT_EQ(data["stage"], "dispatch");
  EXPECT_EQ(data["name"], "w");
  EXPECT_EQ(data["provider"], "claude");
  EXPECT_EQ(data["short_id"], short_id);
  EXPECT_TRUE(data["duration_ms"].is_number_unsigned());
  EXPECT_EQ(data["yolo"], true);
  // The agent's lock is free again and empty.
  EXPECT_EQ(read_file(agents_home() / "locks" / "w.lock"), "");

  // The same name again is refused before anything is launched.
  auto again = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "more"}, opts());
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "agent 'w' already exists; use 'jiv agents rm w' first or pick another name\n");
  EXPECT_EQ(bg_calls().size(), 1u);
}

TEST(ClaudeBgSpawn, AJobThatRecordsNoPromptIsReportedUnverified) {
  Supervisor sup;
  knob("FAKE_CLAUDE_NO_INTENT", "1");
  auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "fix"}, opts());
  // A prompt that cannot be confirmed is not a failure of the command. It still exits 0 and
  // carries the doubt in `status` and `seed`, so a caller that looks only at the exit code will
  // not notice.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = json_text::parse(r.out);
  ASSERT_TRUE(out.has_value()) << r.out;
  EXPECT_EQ((*out)["status"], "spawning");
  EXPECT_EQ((*out)["seed"], "unverified");
  const std::string short_id = (*out)["short_id"];
  EXPECT_EQ((*out)["seed_unverified"],
            (tree() / "home/.claude/jobs" / short_id / "state.json").string() + " records no prompt after 5s");
  // Collects the keys in the order they are printed. The expected order is not alphabetical, so
  // Json has to keep the order of the text. `model` and `permission_mode_requested` are absent
  // because this spawn passes neither -m nor --yolo, unlike the first test.
  std::vector<std::string> keys;
  for (auto it = out->begin(); it != out->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "short_id", "harness", "status", "seed", "seed_unverified",
                                            "durability", "incarnation", "endpoint"}));
}

// Each round has its own supervisor and its own agent name, but registry and journal are shared by
// all rounds. That is why the checks below look at the last failure event and at one name.
TEST(ClaudeBgSpawn, FailingStandInsEndInTheirErrors) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> knobs;
    std::vector<std::string> extra;
    int exit_code;
    std::string err;
    std::string stage;
  } cases[] = {
      {"slow",
       {{"FAKE_CLAUDE_BG_DELAY_MS", "60000"}},
       {"--timeout", "1"},
       1,
       "claude --bg timed out after 1s\n",
       "subprocess"},
      {"garbage",
       {{"FAKE_CLAUDE_BG_GARBAGE", "nonsense"}},
       {},
       1,
       "unable to parse short-id from claude --bg output: nonsense",
       "parse"},
      {"crash", {{"FAKE_CLAUDE_BG_CRASH", "1"}}, {}, 1, "", "subprocess"},
  };
  for (const auto& c : cases) {
    Supervisor sup;
    // Drops the knobs and the call log of the round before. Otherwise the 60000 ms delay of the
    // slow case would still apply to the garbage case, and its call would be counted again.
    fs::remove_all(tree() / "fake");
    for (const auto& [k, v] : c.knobs) knob(k, v);
    std::vector<std::string> args = {"spawn", std::string("w-") + c.label, "-H", "claude", "--substrate", "thread",
                                     "--here"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("go");
    auto r = agents(args, opts());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.label << ": " << r.err;
    // `err` is the expected beginning of stderr, not all of it. The empty string of the crash case
    // therefore leaves the wording open, and that case rests on its exit code and stage.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.label;
    auto failed = events_of("agent_ask_failed");
    ASSERT_FALSE(failed.empty()) << c.label;
    EXPECT_EQ(failed.back()["data"]["stage"], c.stage) << c.label;
    auto reg = state::load_registry(agents_home() / "registry.json");
    // No spawn has succeeded in this test, so there may be no registry to load; that counts as
    // having no row. The failed load must be tested first, before reg is dereferenced.
    EXPECT_TRUE(!reg || !reg->find(std::string("w-") + c.label)) << c.label;
    // No `claude --bg` is left behind, the slow one included.
    for (const auto& call : bg_calls())
      EXPECT_TRUE(
          process_proof::pid_gone_within(call["pid"].get<std::uint32_t>(), std::nullopt, std::chrono::seconds(20)))
          << c.label;
  }
  // Index 0 is the slow case because it stands first in the table; keep it there. The journal
  // records 124 for the timeout although the command itself exits with 1.
  auto slow = events_of("agent_ask_failed")[0]["data"];
  EXPECT_EQ(slow["returncode"], 124);
}

TEST(ClaudeBgSpawn, ASpawnRightAfterASupervisorRestartFindsTheNewOneRunning) {
  { Supervisor killed; }  // its roster stays behind, naming a dead pid
  // Set before the constructor below, so the new supervisor already starts under the delay and the
  // old roster has time to be mistaken for the current one.
  knob("FAKE_CLAUDE_DAEMON_DELAY_MS", "500");
  Supervisor sup;
  // The roster must already name the new pid once construction is over. If it still named the dead
  // one, the spawn below would be judging the wrong supervisor.
  EXPECT_TRUE(claude_support::roster_names(sup.pid()));
  // No supervisor is born beside it: that birth would say so on stderr.
  auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "go"}, opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Takes the supervisor through three unusable states: it refuses an attach, it is dead with its
// roster left behind, and its roster is not JSON. Each ends in code 13 with the same opening
// words; only the text after the second colon tells the causes apart.
TEST(ClaudeBgSpawn, AnUnusableSupervisorRefusesTheSpawn) {
  {
    Supervisor sup;
    knob("FAKE_CLAUDE_ATTACH", "refuse");
    // A first job puts a worker with a control socket on the roster.
    ASSERT_EQ(run({fixture_claude().string(), "--bg", "--name", "first", "--", "x"}, opts()).exit_code, 0);
    auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "go"}, opts());
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err,
              "claude spawn refused: harness=claude observed=unreadable remedy=repair the Claude daemon roster: "
              "harness=claude observed=dead remedy=daemon boot did not pass the health probe\n");
    EXPECT_EQ(bg_calls().size(), 1u);  // only the first job's

    // A supervisor that crashed leaves its roster behind: the pid's start time is gone.
    sup.kill_now();
    r = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "go"}, opts());
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err,
              "claude spawn refused: harness=claude observed=unreadable remedy=repair the Claude daemon roster: "
              "harness=claude observed=dead remedy=boot daemon: Claude supervisor start time is unreadable; start "
              "`claude --bg` once, then retry\n");
  }
  write_file(daemon_dir() / "roster.json", "{not json");
  auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "go"}, opts());
  EXPECT_EQ(r.exit_code, 13);
  EXPECT_EQ(r.err.rfind("claude spawn refused: harness=claude observed=unreadable remedy=repair the Claude daemon "
                        "roster: Claude daemon roster unreadable: ",
                        0),
            0u)
      << r.err;
}

// Spawns `w` on the supervisor; its short id.
std::string spawn_w(const RunOptions& o) {
  auto r = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "start"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto out = json_text::parse(r.out);
  // Returns an empty string when the output is not JSON. ASSERT macros cannot be used in a
  // function that returns a value, so callers have to check for a length of 8 themselves before
  // they use the id.
  return out ? (*out)["short_id"].get<std::string>() : "";
}

TEST(ClaudeAsk, ReplyComesBackThroughTheMessagingSocket) {
  Supervisor sup;
  auto o = opts();
  const std::string short_id = spawn_w(o);
  ASSERT_EQ(short_id.size(), 8u);
  auto r = agents({"ask", "w", "what is two and two"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "reply: what is two and two");
  EXPECT_EQ(r.err, "");
  auto started = events_of("agent_followup_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(json_text::compact_dumps(started[0]["data"]),
            R"({"name":"w","provider":"claude","short_id":")" + short_id + R"("})");
  auto done = events_of("agent_followup_done");
  ASSERT_EQ(done.size(), 1u);
  // The count covers the whole reply: "reply: " has 7 characters and the question 19, which makes
  // 26. `backend` shows which route delivered the message, so a silent fall back to another route
  // would fail here.
  EXPECT_EQ(json_text::compact_dumps(done[0]["data"]),
            R"({"stage":"followup","name":"w","provider":"claude","short_id":")" + short_id +
                R"(","reply_chars":26,"backend":"socket"})");
  auto reg = state::load_registry(agents_home() / "registry.json");
  ASSERT_OK(reg);
  EXPECT_EQ(reg->find("w")->status, state::AgentStatus::Live);
  EXPECT_TRUE(reg->find("w")->last_message_at.has_value());

  // A second turn: the reply of the first is older than what was seen before sending.
  knob("FAKE_CLAUDE_REPLY_IN_TIMELINE", "1");
  r = agents({"ask", "w", "again"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "reply: again");

  // The row names the harness: another provider is refused.
  r = agents({"ask", "w", "-H", "codex", "hi"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "jiv-agents: agent \"w\" already exists with provider 'claude'; refusing to override with "
            "--provider codex\n");
}

TEST(ClaudeAsk, NoSocketInTheRecordTypesThroughTheControlSocket) {
  Supervisor sup;
  // Set before the spawn because it concerns the record of the job which that spawn starts.
  knob("FAKE_CLAUDE_NO_SOCKET", "1");
  auto o = opts();
  ASSERT_EQ(spawn_w(o).size(), 8u);
  auto r = agents({"ask", "w", "typed question"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "reply: typed question");

  // Typed text the transcript never shows is not delivered: the ask says so
  // rather than waiting out its reply time.
  knob("FAKE_CLAUDE_LAND", "never");
  r = agents({"ask", "w", "--timeout", "60", "lost question"}, o);
  // The 60 s limit is generous so that the two endings stay distinct: 13 says the message was not
  // delivered, while running out of reply time would give 15, as in the next test.
  EXPECT_EQ(r.exit_code, 13) << r.err;
  EXPECT_NE(r.err.find("(reason: roster-live-inject-failed); message not delivered."), std::string::npos) << r.err;
}

// One agent is asked in three worsening states: a worker that never answers, a dead supervisor
// that the roster still describes, and finally neither roster nor session records. The steps build
// on each other and cannot be reordered.
TEST(ClaudeAsk, SilentWorkerAndCrashedSupervisor) {
  Supervisor sup;
  auto o = opts();
  const std::string short_id = spawn_w(o);
  knob("FAKE_CLAUDE_NO_REPLY", "1");
  auto r = agents({"ask", "w", "--timeout", "1", "anyone there"}, o);
  // Code 15 means that the message went out and only the reply is missing. The two asks below end
  // in 13, where nothing was delivered.
  EXPECT_EQ(r.exit_code, 15);
  EXPECT_EQ(r.err, "message sent but no reply within 1s. Try 'jiv agents logs w' to read the transcript.\n");
  auto failed = events_of("agent_followup_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(json_text::compact_dumps(failed[0]["data"]),
            R"({"stage":"poll-timeout","name":"w","short_id":")" + short_id + R"(","elapsed_sec":1})");

  // The supervisor dies: its sockets stay on disk but nothing answers, while the
  // roster still lists the worker.
  sup.kill_now();
  r = agents({"ask", "w", "hello"}, o);
  EXPECT_EQ(r.exit_code, 13);
  EXPECT_EQ(r.err,
            "agent 'w' is live but not currently routable (reason: roster-live-inject-failed); message not "
            "delivered. Try 'claude attach " +
                short_id + "'\n");

  // Without the roster and without the record the agent is an orphan.
  fs::remove(daemon_dir() / "roster.json");
  for (const auto& e : fs::directory_iterator(tree() / "home/.claude/sessions")) fs::remove(e.path());
  r = agents({"ask", "w", "hello"}, o);
  EXPECT_EQ(r.exit_code, 13);
  // Apart from the reason this is the text of the ask before. It changes from roster-live to
  // truth-live because the roster no longer lists the worker.
  EXPECT_EQ(r.err,
            "agent 'w' is live but not currently routable (reason: truth-live-inject-failed); message not "
            "delivered. Try 'claude attach " +
                short_id + "'\n");
  failed = events_of("agent_followup_failed");
  EXPECT_EQ(failed.back()["data"]["stage"], "routing-gap");
}

// No supervisor is started: these asks are settled by the message and the registry row alone. The
// rows are written straight into the registry to get shapes that a background spawn does not
// produce.
TEST(ClaudeAsk, RefusalsBeforeAnythingIsSent) {
  auto o = opts();
  auto w = state::update_registry(agents_home() / "registry.json", [](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "pane-hosted";
    e.cwd = "/w";
    e.harness = "claude";
    // The hosting mode decides here. The row does hold the short id 0a1b2c3d, yet the ask is
    // refused with the message about a missing one.
    e.host_mode = "interactive";
    e.short_id = "0a1b2c3d";
    e.log_path = "/l/pane-hosted";
    r.agents.push_back(e);
    state::RegistryEntry legacy;
    legacy.name = "legacy";
    legacy.cwd = "/w";
    legacy.legacy_provider = "claude";
    legacy.log_path = "/l/legacy";
    r.agents.push_back(legacy);
  });
  ASSERT_OK(w);
  auto r = agents({"ask", "pane-hosted", "hi"}, o);
  EXPECT_EQ(r.exit_code, 12);
  EXPECT_EQ(r.err.rfind("registry entry 'pane-hosted' has no short id on file; cannot follow up.", 0), 0u) << r.err;
  // A row known only by its legacy provider is a Claude row too.
  r = agents({"ask", "legacy", "hi"}, o);
  EXPECT_EQ(r.exit_code, 12);
  r = agents({"ask", "pane-hosted", "   "}, o);
  // The same agent gave 12 for a real message, so a blank one is rejected before its row is
  // judged.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "message must be non-empty\n");
  EXPECT_TRUE(events_of("agent_followup_started").empty());
}

TEST(ClaudeBirthExec, GuardsThenExecsWithoutTheLaunchProvenance) {
  Supervisor sup;
  // The first two variables must be gone in the started program and KEPT must get through.
  // `${NAME-unset}` prints "unset" only for a variable that does not exist, so one merely emptied
  // would fail the comparison.
  auto o = opts({{"JIV_AGENT_SELF", "me"}, {"JIV_SEED_PROV_FROM", "x"}, {"KEPT", "yes"}});
  auto r = agents(
      {"claude-birth-exec", "--", "sh", "-c", "echo ${JIV_AGENT_SELF-unset} ${JIV_SEED_PROV_FROM-unset} $KEPT"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unset unset yes\n");
  EXPECT_EQ(r.err, "");  // a supervisor runs: nothing is born and nothing said
  r = agents({"claude-birth-exec", "sh"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv-agents claude-birth-exec: expected -- <claude argv...>\n");
  r = agents({"claude-birth-exec", "--", "no-such-program-here"}, o);
  // 127 is the shell's usual code for a command that was not found.
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err.rfind("claude CLI not found: ", 0), 0u) << r.err;
  // The revive-proof form belongs to its own verb, which reads only its pairs.
  r = agents({"claude-birth-exec", "revive-proof"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: revive-proof --short-id <id> [--window-secs N] [--poll-secs N]\n");
}

TEST(ClaudeBgSpawn, ANameRegisteredDuringTheLaunchLeavesTheJobOrphaned) {
  Supervisor sup;
  // Holds the launch open for 1.5 s, which is the window in which the other writer below has to
  // register the name.
  knob("FAKE_CLAUDE_BG_DELAY_MS", "1500");
  auto spawned = std::async(std::launch::async, [] {
    return agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "go"}, opts());
  });
  // Another writer that does not take the agent's lock registers the name meanwhile.
  for (int i = 0; i < 200 && bg_calls().empty(); ++i) ::usleep(10000);
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "w";
    e.cwd = "/elsewhere";
    e.log_path = "/l/w";
    r.agents.push_back(e);
  }));
  auto r = spawned.get();
  // 12 and not the 2 of a name already taken at the start: here a job is running, and the message
  // has to tell the user how to get hold of it.
  EXPECT_EQ(r.exit_code, 12) << r.err;
  ASSERT_EQ(r.err.rfind("agent 'w' already exists (registered concurrently); supervisor session ", 0), 0u) << r.err;
  auto failed = events_of("agent_ask_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["stage"], "name-collision");
  // The registry has no row for this job, so its id is taken from the failure event. That event
  // and the message on stderr must name the same session.
  const std::string short_id = failed[0]["data"]["short_id"];
  EXPECT_NE(r.err.find("supervisor session " + short_id +
                       " is orphaned (registry not updated). Adopt it with `jiv "
                       "agents adopt " +
                       short_id + "`, then `jiv agents rm` if you want it gone.\n"),
            std::string::npos)
      << r.err;
  auto reg = state::load_registry(agents_home() / "registry.json");
  ASSERT_OK(reg);
  // The row of the other writer has to survive. A spawn that overwrote it would leave its own
  // directory here instead of /elsewhere.
  EXPECT_EQ(reg->find("w")->cwd, "/elsewhere");
}

TEST(ClaudeAgentLock, ASecondSpawnOrAskOfAHeldAgentGivesUpAfterThirtySeconds) {
  // "busy" needs a row so that the ask gets as far as the lock. "fresh" must not have one, because
  // an existing name would end the spawn with 2 before it waits at all.
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "busy";
    e.cwd = "/w";
    e.harness = "claude";
    e.short_id = "0a1b2c3d";
    e.log_path = "/l/busy";
    r.agents.push_back(e);
  }));
  // This test process holds both agents' locks, as a running ask would.
  auto held_ask =
      agent_lock::AgentLock::acquire(paths::AgentsHome::at(agents_home()), "busy", std::chrono::seconds(0));
  auto held_spawn =
      agent_lock::AgentLock::acquire(paths::AgentsHome::at(agents_home()), "fresh", std::chrono::seconds(0));
  ASSERT_TRUE(held_ask && held_spawn);
  RunOptions o = opts();
  o.timeout_ms = 120000;  // the lock wait itself is 30 s
  // Both commands run at the same time, so their two waits of 30 s overlap rather than add up.
  // They do not block each other because each waits for the lock of a different agent.
  auto ask = std::async(std::launch::async, [&] { return agents({"ask", "busy", "hello"}, o); });
  // The spawn's own driver takes the lock after the registry check; the gate is bypassed.
  auto spawn = std::async(std::launch::async, [&] {
    return agents({"spawn", "fresh", "-H", "claude", "--substrate", "thread", "--here", "go"}, o);
  });
  // The holder named in the message is this test process, which took both locks above. The prefix
  // stops at "since" because the time that follows varies.
  const std::string note = " (held by pid " + std::to_string(::getpid()) + " since ";
  auto a = ask.get();
  EXPECT_EQ(a.exit_code, 11);
  EXPECT_EQ(a.err.rfind("lock timeout for agent 'busy' after 30.0s" + note, 0), 0u) << a.err;
  auto s = spawn.get();
  EXPECT_EQ(s.exit_code, 11);
  EXPECT_EQ(s.err.rfind("lock timeout for agent 'fresh' after 30.0s" + note, 0), 0u) << s.err;
  std::vector<std::string> stages;
  for (const auto& e : events_of("agent_ask_failed")) stages.push_back(e["data"]["stage"]);
  // Both events carry the same stage, so it does not matter which command gives up first.
  EXPECT_EQ(stages, (std::vector<std::string>{"lock-timeout", "lock-timeout"}));
  // The lock comes before the launch: a spawn that fails to get it must not leave a job behind.
  EXPECT_TRUE(bg_calls().empty());
}

}  // namespace
}  // namespace jiv::testing
