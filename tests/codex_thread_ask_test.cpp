// Asks of Codex thread agents through jiv-agents and the daemon against the Codex
// stand-in: the thread reopened on first use, its actor kept for later asks,
// recovery of every live thread after the daemon is killed, and many concurrent
// asks each answered with its own reply.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon_support.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::DaemonReaper;
using daemon_support::lock_pid;
using daemon_support::wait_for;

RunOptions ask_opts() {
  RunOptions o = daemon_support::daemon_env(60);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "CLAUDECODE", "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF"})
    o.env[v] = std::nullopt;
  o.env["CODEX_HOME"] = (tree() / "codex").string();
  o.env["JIV_CODEX_BIN"] = fake_bin("codex").string();
  o.env["FAKE_CODEX_TURNS"] = "echo";
  o.env["FAKE_CODEX_DAEMON_LIFETIME_MS"] = "120000";
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = tree() / "work";
  o.timeout_ms = 60000;
  return o;
}

ProcResult agents(std::vector<std::string> args, const RunOptions& o = ask_opts()) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

state::RegistryEntry thread_row(const std::string& name) {
  state::RegistryEntry e;
  e.name = name;
  e.harness = "codex";
  e.host_mode = "interactive";
  e.harness_session_id = "thr-" + name + "-00000001";
  e.cwd = (tree() / "work").string();
  e.status = state::AgentStatus::Live;
  return e;
}

void seed(const std::vector<state::RegistryEntry>& rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (const auto& e : rows) r.agents.push_back(e);
  });
  ASSERT_TRUE(w) << w.error().message();
}

std::optional<state::RegistryEntry> row(const std::string& name) {
  const fs::path reg = paths::AgentsHome::from_env().registry_json();
  auto doc = registry_store::read(reg);
  if (!doc) return std::nullopt;
  auto dec = state::decode_registry_value(reg, std::move(*doc));
  if (!dec) return std::nullopt;
  const auto* r = dec->registry.find(name);
  return r ? std::optional<state::RegistryEntry>(*r) : std::nullopt;
}

std::vector<json_text::Json> events(const std::string& type) {
  std::istringstream in(event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {type}));
  std::vector<json_text::Json> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json_text::Json::parse(line)["data"]);
  return out;
}

struct CodexThreadAsk : ::testing::Test {
  DaemonReaper reaper;
  void SetUp() override { fs::create_directories(tree() / "work"); }
  void TearDown() override {
    RunOptions o = ask_opts();
    (void)run({fake_bin("codex").string(), "app-server", "daemon", "stop"}, o);
  }
};

TEST_F(CodexThreadAsk, AskReopensTheThreadAndAnswersWithTheTurnsReply) {
  seed({thread_row("cx")});
  // The daemon's start-up recovery reopens the live thread on a thread of its
  // own; counting the reopenings waits for it, or its event could land after
  // the count below was taken.
  (void)agents({"list"});
  (void)wait_for([] { return !events("codex_thread_resumed_without_state_grant").empty(); }, std::chrono::seconds(20));
  auto r = agents({"ask", "cx", "what is two and two"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "echo: what is two and two");
  auto after = row("cx");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->resolved_sandbox, "workspaceWrite");
  EXPECT_EQ(after->turn_policy_source, "resolved");
  // The start-up recovery and the ask may both reopen the thread; one actor stays.
  auto grant = events("codex_thread_resumed_without_state_grant");
  ASSERT_GE(grant.size(), 1u);
  ASSERT_LE(grant.size(), 2u);
  EXPECT_EQ(grant[0].dump(), R"({"name":"cx","lane":"thread","session_id":"thr-cx-00000001"})");
  // The second ask finds the actor: the thread is not reopened again.
  auto again = agents({"ask", "cx", "and three"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "echo: and three");
  EXPECT_EQ(events("codex_thread_resumed_without_state_grant").size(), grant.size());
  // The resumed thread's turns reach the journal and the row through its callbacks.
  EXPECT_TRUE(wait_for([] { return events("agent_ask_done").size() == 2; }, std::chrono::seconds(20)));
  auto done = events("agent_ask_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["name"], "cx");
  EXPECT_EQ(done[1]["backend"], "codex-thread");
  EXPECT_EQ(done[1]["session_id"], "thr-cx-00000001");
  EXPECT_TRUE(wait_for([] { return row("cx")->last_message_at.has_value(); }, std::chrono::seconds(20)));
}

TEST_F(CodexThreadAsk, WithTheDaemonUpTheClientRoutesEveryAskBeforeTheDaemonSeesIt) {
  seed({thread_row("cx")});
  ASSERT_EQ(agents({"ask", "cx", "warm"}).exit_code, 0);
  ASSERT_TRUE(lock_pid());
  // A running daemon changes nothing of the routing: the client's own refusal answers, not the daemon's.
  auto r = agents({"ask", "nobody", "hello"});
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_EQ(r.err, "unknown agent 'nobody'; spawn it first: jiv agents spawn nobody --harness <harness>\n");
  auto failed = events("agent_ask_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].dump(), R"({"stage":"unknown-name","name":"nobody"})");
  auto again = agents({"ask", "cx", "still there"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "echo: still there");
}

TEST_F(CodexThreadAsk, ADaemonKilledWithSigkillRecoversItsLiveThreads) {
  auto failed = thread_row("was-failed");
  failed.status = state::AgentStatus::Failed;
  failed.pid = 999999;
  failed.pid_start_time = 12345;
  auto gone = thread_row("gone");
  gone.cwd = (tree() / "removed").string();
  auto stopped = thread_row("stopped");
  stopped.status = state::AgentStatus::Exited;
  seed({thread_row("a1"), failed, gone, stopped});
  auto first = agents({"ask", "a1", "before"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The first daemon's own recovery has been through every row.
  ASSERT_TRUE(wait_for([] { return row("was-failed")->status == state::AgentStatus::Live; }, std::chrono::seconds(20)));
  ASSERT_TRUE(wait_for([] { return row("gone")->status == state::AgentStatus::Orphaned; }, std::chrono::seconds(20)));
  auto pid = lock_pid();
  ASSERT_TRUE(pid);
  // A failure the next start must undo, then the daemon dies without a word.
  ASSERT_TRUE(state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& r) {
    r.find_mut("was-failed")->status = state::AgentStatus::Failed;
    r.find_mut("was-failed")->pid = 999999;
  }));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The leader can show as a zombie while its other threads still hold the
  // listener; the daemon is gone once the socket refuses.
  ASSERT_TRUE(wait_for(
      [&] {
        int fd = daemon_support::connect_raw();
        if (fd >= 0) ::close(fd);
        return fd < 0 && !daemon_support::alive(*pid);
      },
      std::chrono::seconds(10)));

  auto after = agents({"ask", "a1", "after the restart"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "echo: after the restart");
  ASSERT_NE(lock_pid(), pid);
  ASSERT_TRUE(wait_for([] { return row("was-failed")->status == state::AgentStatus::Live; }, std::chrono::seconds(20)));
  EXPECT_FALSE(row("was-failed")->pid);
  EXPECT_EQ(row("gone")->status, state::AgentStatus::Orphaned);
  EXPECT_EQ(row("stopped")->status, state::AgentStatus::Exited);
  // Each start tries the orphaned row again and journals its refusal once.
  auto gone_errors = [] {
    size_t n = 0;
    for (const auto& e : events("daemon_recovery_error"))
      if (e.value("op", "") == "resume_codex_thread" && e.value("name", "") == "gone") ++n;
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return gone_errors() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(gone_errors(), 2u);
  // The restarted daemon's thread answers an ask of the recovered agent.
  auto recovered = agents({"ask", "was-failed", "still there?"});
  ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "echo: still there?");
  // An orphaned agent is refused.
  auto orphan = agents({"ask", "gone", "hello"});
  EXPECT_NE(orphan.exit_code, 0);
  EXPECT_NE(orphan.err.find("agent gone is orphaned; use `jiv agents reconcile` or `rm`"), std::string::npos)
      << orphan.err;
}

TEST_F(CodexThreadAsk, AStopEndsTheThreadTheDaemonHosts) {
  // A turn the stop finds running is interrupted; here the ask's turn has completed.
  seed({thread_row("st")});
  ASSERT_EQ(agents({"ask", "st", "busy?"}).exit_code, 0);
  auto stop = agents({"stop", "st"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  // The daemon's own actor was interrupted (no turn ran) and shut down.
  auto stopped = events("agent_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].dump(), R"({"name":"st","backend":"codex-thread","interrupt":"no-turn"})");
  ASSERT_TRUE(wait_for([] { return row("st")->status == state::AgentStatus::Exited; }, std::chrono::seconds(20)))
      << stop.out << stop.err;
}

TEST_F(CodexThreadAsk, TwentyConcurrentAsksToTenAgentsEachGetTheirOwnReply) {
  std::vector<state::RegistryEntry> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(thread_row("w" + std::to_string(i)));
  seed(rows);
  RunOptions o = ask_opts();
  o.env["FAKE_CODEX_TURN_MS"] = "150";
  // One ask first, so the twenty meet a running daemon rather than racing to start it.
  ASSERT_EQ(agents({"ask", "w0", "warm"}, o).exit_code, 0);
  std::vector<ProcResult> results(20);
  std::vector<std::thread> askers;
  for (int k = 0; k < 20; ++k)
    askers.emplace_back([&, k] {
      std::string agent = "w" + std::to_string(k % 10);
      results[k] = agents({"ask", agent, "q-" + agent + "-" + std::to_string(k)}, o);
    });
  for (auto& t : askers) t.join();
  for (int k = 0; k < 20; ++k) {
    std::string agent = "w" + std::to_string(k % 10);
    EXPECT_EQ(results[k].exit_code, 0) << k << ": " << results[k].err;
    EXPECT_EQ(results[k].out, "echo: q-" + agent + "-" + std::to_string(k)) << k;
  }
}

}  // namespace
}  // namespace jiv::testing
