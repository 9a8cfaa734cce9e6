// The headless Codex lane as users meet it through jiv-agents: a follow-up ask of
// a headless session runs `codex exec resume` against the stand-in, and an ask of
// an app-server thread goes past the lanes to the daemon.
#include <fstream>

#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

RunOptions codex_env() {
  RunOptions o = daemon_env();
  o.env["JIV_CODEX_BIN"] = fake_bin("codex").string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.env["JIV_CODEX_VERSION"] = "0.150.0";
  o.env["JIV_BIN"] = (tree() / "no-jiv").string();
  o.env["UV_CACHE_DIR"] = (tree() / "no-cache").string();
  o.env["JIV_WORKER_ADD_DIRS"] = std::nullopt;
  return o;
}

// Seeds a Codex row whose two session ids both derive from its name: "ana" gets thr-ana. The
// ASSERT_OK inside returns only from this helper, so the calling test goes on after a failed
// write.
void put_row(const std::string& name, std::optional<std::string> host_mode) {
  fs::create_directories(tree() / "work");
  ASSERT_OK(state::update_registry_void(agents_home() / "registry.json", [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = (tree() / "work").string();
    e.harness = "codex";
    e.harness_session_id = "thr-" + name;
    e.codex_session_id = "thr-" + name;
    e.log_path = (tree() / "logs" / (name + ".jsonl")).string();
    // Moves out of the captured parameter, so the callback is good for a single run.
    e.host_mode = std::move(host_mode);
    r.agents.push_back(e);
  }));
}

int fake_calls() {
  std::ifstream in(tree() / "fake" / "calls.jsonl");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The same row is asked twice with one environment; only FAKE_CODEX_EXEC is added before the
// second ask, to make that turn fail.
TEST(CodexExecE2E, AskOfAHeadlessSessionResumesIt) {
  put_row("ana", "headless");
  auto o = codex_env();
  o.env["FAKE_CODEX_REPLY"] = "all green";
  auto r = run({bin("jiv-agents").string(), "ask", "ana", "how is it going?"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "all green");
  EXPECT_EQ(fake_calls(), 1);
  ASSERT_OK_AND_ASSIGN(auto reg, state::load_registry(agents_home() / "registry.json"));
  // The seeded row set no status, so this checks what the ask left behind.
  EXPECT_EQ(reg.find("ana")->status, state::AgentStatus::Live);
  EXPECT_EQ(events_of("agent_followup_done").size(), 1u);
  EXPECT_FALSE(fs::exists(sock_path()));  // no daemon was needed

  // An error-only turn is a failure of the ask, not a reply.
  o.env["FAKE_CODEX_EXEC"] = "error-only";
  auto failed = run({bin("jiv-agents").string(), "ask", "ana", "again?"}, o);
  EXPECT_EQ(failed.exit_code, 1);
  // Standard output carries replies alone; the reason for the failure goes to standard error.
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("model refused the turn"), std::string::npos) << failed.err;
}

TEST(CodexExecE2E, AskOfAnAppServerThreadGoesToTheDaemon) {
  put_row("th", "interactive");
  auto r = run({bin("jiv-agents").string(), "ask", "th", "hello"}, codex_env());
  EXPECT_EQ(fake_calls(), 0);
  EXPECT_EQ(r.err.find("harness driver is not built into this jiv-agents"), std::string::npos) << r.err;
  // The client went on to the daemon, starting it for the ask.
  EXPECT_NE(r.err.find("(lazy-starting daemon)"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(sock_path())) << r.err;
}

// The shared app-server the spawn ensures, stopped when the test ends.
struct CodexHome {
  // Public and read at each spawn, so a test can change the environment between two spawns.
  RunOptions o = codex_env();
  CodexHome() {
    o.env["CODEX_HOME"] = (tree() / "ch").string();
    o.env["JIV_SPAWN_GATE"] = "0";
    o.env["JIV_AGENT_SELF"] = std::nullopt;
    o.env["FAKE_CODEX_DAEMON_LIFETIME_MS"] = "60000";
    fs::create_directories(tree() / "work");
    o.cwd = tree() / "work";
  }
  ~CodexHome() { (void)run({fake_bin("codex").string(), "app-server", "daemon", "stop"}, o); }
  ProcResult spawn(const std::string& name) const {
    return run({bin("jiv-agents").string(), "spawn", name, "-H", "codex", "--headless", "do", "it"}, o);
  }
};

// The row, the session and the reply belong to one exchange: the reply is printed and the row is
// gone afterwards, while the event and the log file remain.
TEST(CodexExecE2E, AHeadlessSpawnIsOneExchange) {
  CodexHome h;
  h.o.env["FAKE_CODEX_REPLY"] = "done and dusted";
  auto r = h.spawn("w");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "done and dusted");
  auto torn = r.err.find("once: w (codex/thr-fake-1) torn down\n");
  auto receipt = r.err.find("spawn: harness=codex durability=daemon-owned incarnation=");
  ASSERT_NE(torn, std::string::npos) << r.err;
  EXPECT_GT(receipt, torn) << "the receipt line follows the teardown: " << r.err;
  ASSERT_OK_AND_ASSIGN(auto reg, state::load_registry(agents_home() / "registry.json"));
  EXPECT_EQ(reg.find("w"), nullptr) << "the row lasts as long as the exchange";
  auto done = events_of("agent_ask_done");
  ASSERT_EQ(done.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = done[0]["data"].begin(); it != done[0]["data"].end(); ++it) keys.push_back(it.key());
  // Compared as a list, so the order of the keys counts as well as their set.
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "name", "provider", "codex_session_id", "duration_ms", "yolo"}));
  EXPECT_EQ(done[0]["data"]["codex_session_id"], "thr-fake-1");
  EXPECT_EQ(done[0]["data"]["yolo"], false);
  EXPECT_TRUE(fs::exists(agents_home() / "agents" / "logs" / "w.jsonl"));
}

// Two ways to fail: a name already taken, refused with 2 before anything starts, and a missing
// Codex binary, which ends with 14.
TEST(CodexExecE2E, AHeadlessSpawnThatCannotRun) {
  CodexHome h;
  put_row("taken", "headless");
  auto r = h.spawn("taken");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("agent 'taken' already exists; use 'jiv agents rm taken' first or pick another name\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fake_calls(), 0) << "refused before the daemon or codex ran";

  // Points at a file that does not exist. The new name w2 keeps the duplicate check from answering
  // first.
  h.o.env["JIV_CODEX_BIN"] = (tree() / "no-codex").string();
  r = h.spawn("w2");
  EXPECT_EQ(r.exit_code, 14) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("spawn: harness=codex daemon-ensure degraded: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("codex binary not found on PATH (see " + (agents_home() / "agents/logs/w2.jsonl").string() +
                       " for details)\n"),
            std::string::npos)
      << r.err;
  auto failed = events_of("agent_ask_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["stage"], "codex-subprocess");
  // The journal records the same 14 that the command exited with.
  EXPECT_EQ(failed[0]["data"]["returncode"], 14);
}

}  // namespace
}  // namespace jiv::testing
