// An OpenCode thread spawn as users meet it: `jiv-agents spawn -H opencode` boots the
// home's serve daemon (the opencode stand-in), creates the session, starts the writer
// and records the row; an ask gets the session's reply; a second spawn of the name is refused.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // id is left open.
  EXPECT_EQ(sid.rfind("ses_", 0), 0u);
  EXPECT_EQ((*ok)["durability"], "daemon-owned");

  // The server saw the session made in the spawn's directory with the agent's title.
  std::ifstream reqs(fake_dir() / "serve-requests.jsonl");
  std::string line;
  // The flag keeps an empty or missing request log from passing, because the loop's checks would
  // then never run.
  bool created = false;
  while (std::getline(reqs, line)) {
    auto j = json_text::parse(line);
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j)["auth_ok"].get<bool>()) << line;
    if ((*j)["method"] == "POST" && (*j)["target"].get<std::string>().rfind("/session?directory=", 0) == 0) {
      created = true;
      // The body is compared as logged text, not as a nested object, so spacing and key order
      // count too.
      EXPECT_EQ((*j)["body"], R"({"title":"oc1"})");
    }
  }
  EXPECT_TRUE(created);

  // opts() gives the same tree again, so this run meets the row the first spawn left and must fail
  // on the name alone.
  auto again =
      run({bin("jiv-agents").string(), "spawn", "oc1", "-H", "opencode", "--substrate", "thread", "--here", "again"},
          opts());
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "agent 'oc1' already exists; use 'jiv agents rm oc1' first or pick another name\n");
}

TEST_F(OpencodeSpawn, AHeadlessSpawnIsOneRunThatLeavesNoRow) {
  // One options object serves all the runs below, so each change to its environment carries into
  // the later ones.
  auto o = opts();
  auto r =
      run({bin("jiv-agents").string(), "spawn", "oc2", "-H", "opencode", "--headless", "--here", "look", "around"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The message carries the relay-compression block every spawn payload gets.
  const std::string sent = "[from: jiv]\n\nlook around\n\n<jiv_relay_compression>";
  EXPECT_EQ(r.out.rfind("answer to: " + sent, 0), 0u) << r.out;
  std::ifstream calls(fake_dir() / "calls.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  auto call = json_text::parse(line);
  ASSERT_TRUE(call) << line;
  const auto& argv = (*call)["argv"];
  // The two words typed on the command line reach the child joined as a single argument, after the
  // run verb, the permission flag and the separator.
  ASSERT_EQ(argv.size(), 4u) << line;
  EXPECT_EQ(argv[0], "run");
  EXPECT_EQ(argv[1], "--dangerously-skip-permissions");
  EXPECT_EQ(argv[2], "--");
  EXPECT_EQ(argv[3].get<std::string>().rfind(sent, 0), 0u) << line;
  std::ifstream log(tree() / "home/.jiv/agents/agents/logs/oc2.jsonl");
  std::stringstream logged;
  logged << log.rdbuf();
  EXPECT_EQ(logged.str(), r.out);
  auto list = run({bin("jiv-agents").string(), "list", "--json"}, o);
  EXPECT_EQ(list.out.find("oc2"), std::string::npos) << "a one-shot leaves no row: " << list.out;

  // A failed run quotes the end of what the child said and journals it.
  o.env["FAKE_OPENCODE_EXIT"] = "3";
  // The child writes 1001 bytes: 600 a, 400 b and a newline. The report must hold all 400 b, so
  // the newline is dropped before the last 400 characters are taken; cutting first would leave
  // 399.
  o.env["FAKE_OPENCODE_STDERR"] = std::string(600, 'a') + std::string(400, 'b') + "\n";
  r = run({bin("jiv-agents").string(), "spawn", "oc3", "-H", "opencode", "--headless", "--here", "go"}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "opencode run exited 3: " + std::string(400, 'b') + "\n");

  o.env["PATH"] = "/usr/bin:/bin";
  r = run({bin("jiv-agents").string(), "spawn", "oc4", "-H", "opencode", "--headless", "--here", "go"}, o);
  EXPECT_EQ(r.exit_code, 13);
  EXPECT_EQ(r.err, "opencode binary not found on PATH\n");
}

}  // namespace
}  // namespace jiv::testing
