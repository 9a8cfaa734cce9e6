// An OpenCode thread spawn as users meet it: `jiv-agents spawn -H opencode` boots the
// home's serve daemon (the opencode stand-in), creates the session, starts the writer
// and records the row; an ask gets the session's reply; a second spawn of the name is refused.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

class OpencodeSpawn : public ::testing::Test {
 protected:
  void TearDown() override {
    std::ifstream in(fake_dir() / "serve-pids.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (auto j = json_text::parse(line)) ::kill((*j)["pid"].get<pid_t>(), SIGKILL);
  }
  fs::path fake_dir() const { return tree() / "fake-opencode"; }
  RunOptions opts() const {
    RunOptions o;
    for (const char* v :
         {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
          "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "CLAUDECODE_SESSION_ID", "CLAUDECODE",
          "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF", "JIV_WORKER_ADD_DIRS"})
      o.env[v] = std::nullopt;
    o.env["PATH"] = fake_bin("opencode").parent_path().string() + ":/usr/bin:/bin";
    o.env["JIV_SPAWN_GATE"] = "0";
    o.env["JIV_FAKE_DIR"] = fake_dir().string();
    o.cwd = tree();
    return o;
  }
};

TEST_F(OpencodeSpawn, ThreadSpawnRunsOnTheServeDaemon) {
  auto r = run({bin("jiv-agents").string(), "spawn", "oc1", "-H", "opencode", "--substrate", "thread", "--here", "look",
                "around"},
               opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ok = json_text::parse(r.out);
  ASSERT_TRUE(ok) << r.out;
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_EQ((*ok)["name"], "oc1");
  const std::string sid = (*ok)["session_id"];
  EXPECT_EQ(sid.rfind("ses_", 0), 0u);
  EXPECT_EQ((*ok)["durability"], "daemon-owned");

  // The server saw the session made in the spawn's directory with the agent's title.
  std::ifstream reqs(fake_dir() / "serve-requests.jsonl");
  std::string line;
  bool created = false;
  while (std::getline(reqs, line)) {
    auto j = json_text::parse(line);
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j)["auth_ok"].get<bool>()) << line;
    if ((*j)["method"] == "POST" && (*j)["target"].get<std::string>().rfind("/session?directory=", 0) == 0) {
      created = true;
      EXPECT_EQ((*j)["body"], R"({"title":"oc1"})");
    }
  }
  EXPECT_TRUE(created);

  auto again =
      run({bin("jiv-agents").string(), "spawn", "oc1", "-H", "opencode", "--substrate", "thread", "--here", "again"},
          opts());
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "agent 'oc1' already exists; use 'jiv agents rm oc1' first or pick another name\n");
}

}  // namespace
}  // namespace jiv::testing
