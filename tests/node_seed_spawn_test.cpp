// A spawn for a backlog node, end to end: the node named by --node or by the
// prompt decides where the spawn may run, judged against the shell's repository.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using graph_store::Json;

fs::path make_repo(const std::string& name) {
  fs::path dir = tree() / name;
  fs::create_directories(dir);
  auto r = run({"/usr/bin/git", "-C", dir.string(), "init", "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return fs::canonical(dir);
}

RunOptions from(const fs::path& dir) {
  RunOptions o;
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID",
                        "CLAUDECODE_SESSION_ID", "CLAUDECODE", "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF"})
    o.env[v] = std::nullopt;
  o.env["JIV_SPAWN_GATE"] = "0";
  // The agy stand-in answers the spawns that get past the node check.
  o.env["PATH"] = fake_bin("agy").parent_path().string() + ":/usr/bin:/bin";
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = dir;
  return o;
}

// A copy of jiv-agents alone in a directory, so that no umbrella program stands beside it.
fs::path lone_agents() {
  fs::path lone = tree() / "lone" / "jiv-agents";
  if (!fs::exists(lone)) {
    fs::create_directories(lone.parent_path());
    fs::copy_file(bin("jiv-agents"), lone);
  }
  return lone;
}

TEST(NodeSeedSpawn, TheNodesRepositoryDecidesWhereTheSpawnMayRun) {
  const fs::path repo_a = make_repo("repo-a"), repo_b = make_repo("repo-b");
  const fs::path sub = repo_a / "sub";
  fs::create_directories(sub);
  Json node = Json::parse(R"({"id":"ab-12cd","title":"t"})");
  node["cwd"] = sub.string();
  graph_test::seed({node});
  const std::string refusal = "jiv-agents: refusing to dispatch: the prompt names node ab-12cd in project " +
                              sub.string() + ", but this shell stands in another repo (" + repo_b.string() +
                              "); cd into the node's project, or pass --cwd / --here to dispatch deliberately\n";
  struct Case {
    std::vector<std::string> args;
    fs::path shell;
    int code;
    std::string err_tail;
    std::string prompt;  ///< what the turn was asked, when the spawn ran
    fs::path ran_in;
  };
  const Case cases[] = {
      {{"w", "-H", "agy", "--substrate", "headless", "/work ab-12cd now"}, repo_b, 2, refusal, "", {}},
      {{"w", "-H", "agy", "--substrate", "headless", "--node", "ab-12cd", "fix it"}, repo_b, 2, refusal, "", {}},
      // --here chooses the directory deliberately; the node does not move or refuse it.
      {{"w", "-H", "agy", "--substrate", "headless", "--here", "/work ab-12cd"}, repo_b, 0, "", "/work ab-12cd", repo_b},
      // From the node's own repository the spawn goes on, in the node's directory.
      {{"w", "-H", "agy", "--substrate", "headless", "/work ab-12cd"}, repo_a, 0, "", "/work ab-12cd", sub},
      // A prompt that names no node leaves the shell's directory alone.
      {{"w", "-H", "agy", "--substrate", "headless", "--here", "look at ab-12cd"}, repo_b, 0, "", "look at ab-12cd", repo_b},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{lone_agents().string(), "spawn"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    fs::remove(tree() / "fake" / "calls.jsonl");
    auto r = run(argv, from(c.shell));
    EXPECT_EQ(r.exit_code, c.code) << c.args.back() << ": " << r.err;
    ASSERT_GE(r.err.size(), c.err_tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
    const fs::path calls = tree() / "fake" / "calls.jsonl";
    if (c.prompt.empty()) {
      EXPECT_FALSE(fs::exists(calls)) << "a refused spawn starts nothing: " << c.args.back();
      continue;
    }
    EXPECT_EQ(r.out.rfind("agy reply to: ", 0), 0u) << r.out;
    std::ifstream in(calls);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << c.args.back();
    const Json call = Json::parse(line);
    EXPECT_EQ(call["cwd"], c.ran_in.string()) << c.args.back();
    const std::string asked = call["argv"].back();
    EXPECT_EQ(asked.rfind("[from: ", 0), 0u) << asked;
    EXPECT_NE(asked.find(c.prompt), std::string::npos) << asked;
  }
}

}  // namespace
}  // namespace jiv::testing
