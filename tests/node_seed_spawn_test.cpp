// A spawn for a backlog node, end to end: the node named by --node or by the
// prompt decides where the spawn may run, judged against the shell's repository.

#include <filesystem>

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
  o.env["PATH"] = "/usr/bin:/bin";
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
  const std::string no_driver =
      "jiv-agents: spawn: the agy harness driver is not built into this jiv-agents yet; nothing was spawned\n";
  struct Case {
    std::vector<std::string> args;
    fs::path shell;
    int code;
    std::string err_tail;
  };
  const Case cases[] = {
      {{"w", "-H", "agy", "--substrate", "headless", "/work ab-12cd now"}, repo_b, 2, refusal},
      {{"w", "-H", "agy", "--substrate", "headless", "--node", "ab-12cd", "fix it"}, repo_b, 2, refusal},
      // --here chooses the directory deliberately; the node does not move or refuse it.
      {{"w", "-H", "agy", "--substrate", "headless", "--here", "/work ab-12cd"}, repo_b, 1, no_driver},
      // From the node's own repository the spawn goes on (to the missing driver).
      {{"w", "-H", "agy", "--substrate", "headless", "/work ab-12cd"}, repo_a, 1, no_driver},
      // A prompt that names no node leaves the shell's directory alone.
      {{"w", "-H", "agy", "--substrate", "headless", "--here", "look at ab-12cd"}, repo_b, 1, no_driver},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{lone_agents().string(), "spawn"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, from(c.shell));
    EXPECT_EQ(r.exit_code, c.code) << c.args.back() << ": " << r.err;
    ASSERT_GE(r.err.size(), c.err_tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
  }
}

}  // namespace
}  // namespace jiv::testing
