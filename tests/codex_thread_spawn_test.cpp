// A Codex thread agent spawned through jiv-agents and the daemon against the
// Codex stand-in: the answer, the registry row, the journal of its first turn,
// and a second spawn under the same name.
#include <gtest/gtest.h>

#include "daemon_support.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

struct CodexThreadSpawn : ::testing::Test {
  DaemonReaper reaper;
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake-codex";

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(fake);
  }
  void TearDown() override { run({fake_bin("codex").string(), "app-server", "daemon", "stop"}, opts()); }

  RunOptions opts() const {
    RunOptions o = daemon_env();
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CODEX_SESSION_ID", "CLAUDECODE", "JIV_AGENT_SELF", "CODEX_HOME", "JIV_BIN"})
      o.env[v] = std::nullopt;
    o.env["PATH"] = fake_bin("codex").parent_path().string() + ":/usr/bin:/bin";
    o.env["JIV_CODEX_BIN"] = fake_bin("codex").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_SPAWN_GATE"] = "0";
    o.env["JIV_TEST_HERMETIC"] = "1";
    o.env["FAKE_CODEX_REPLY"] = "ready";
    o.cwd = work;
    return o;
  }
};

TEST_F(CodexThreadSpawn, a_thread_spawn_answers_with_the_thread_records_its_row_and_journals_its_first_turn) {
  auto r = run(
      {bin("jiv-agents").string(), "spawn", "w1", "-H", "codex", "--substrate", "thread", "--here", "hello", "there"},
      opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"name\":\"w1\",\"short_id\":\"\",\"harness\":\"codex\",\"status\":\"live\",\"session_id\":\"thr-app-1\","
            "\"harness_session_id\":\"thr-app-1\"}\n");

  // The first turn completes at once: its phases and its outcome reach the journal.
  ASSERT_TRUE(wait_for([] { return events_of("agent_ask_done").size() == 1; }, std::chrono::seconds(20)));
  // The two phase reports are written by tasks of their own: "done" (seq 2) is
  // always journaled; "working" (seq 1) only when it reached the row first.
  auto has_done = [] {
    for (auto& e : events_of("codex_thread_inside_leg"))
      if (json_text::compact_dumps(e["data"]) == R"({"name":"w1","session_id":"thr-app-1","state":"done","seq":2})")
        return true;
    return false;
  };
  ASSERT_TRUE(wait_for(has_done, std::chrono::seconds(20)));
  auto legs = events_of("codex_thread_inside_leg");
  ASSERT_LE(legs.size(), 2u);
  if (legs.size() == 2) {
    EXPECT_EQ(json_text::compact_dumps(legs[0]["data"]),
              R"({"name":"w1","session_id":"thr-app-1","state":"working","seq":1})");
  }
  auto born = events_of("agent_spawned");
  ASSERT_EQ(born.size(), 1u);
  EXPECT_EQ(born[0]["data"]["lane"], "thread");
  EXPECT_EQ(born[0]["data"]["cwd"], work.string());

  auto doc = registry_store::read(agents_home() / "registry.json");
  ASSERT_TRUE(doc.has_value());
  auto reg = state::decode_registry(*doc);
  ASSERT_TRUE(reg.has_value());
  ASSERT_EQ(reg->agents.size(), 1u);
  const auto& row = reg->agents[0];
  EXPECT_EQ(row.harness_session_id, "thr-app-1");
  EXPECT_EQ(row.substrate, "thread");
  EXPECT_EQ(row.cwd, work.string());
  EXPECT_EQ(row.log_path, (tree() / "home/.codex/sessions/rollout-thr-app-1.jsonl").string());
  ASSERT_TRUE(wait_for(
      [] {
        auto d = registry_store::read(agents_home() / "registry.json");
        auto g = d ? state::decode_registry(*d) : decltype(state::decode_registry(*d)){};
        return g && !g->agents.empty() && g->agents[0].inside_leg &&
               g->agents[0].inside_leg->state == state::InsideLegState::Done;
      },
      std::chrono::seconds(20)));

  // What the stand-in was asked: the thread start in the spawn's directory, then the seed turn.
  auto sent = read_file(fake / "app-server-requests.jsonl");
  auto first = json_text::parse(sent.substr(0, sent.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["method"], "thread/start");
  EXPECT_EQ((*first)["params"]["cwd"], work.string());
  EXPECT_NE(sent.find(R"("input":[{"type":"text","text":"hello there"}])"), std::string::npos) << sent;

  auto again =
      run({bin("jiv-agents").string(), "spawn", "w1", "-H", "codex", "--substrate", "thread", "--here", "x"}, opts());
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace jiv::testing
