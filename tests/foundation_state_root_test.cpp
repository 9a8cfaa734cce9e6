// The `state-root` verb of jiv-agents, run as a program in a temporary tree.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace fs = std::filesystem;
using jiv::testing::bin;
using jiv::testing::run;
using jiv::testing::RunOptions;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// The built jiv-agents: JIV_BIN_DIR when the runner passes it, else the `bin`
// directory beside this test program's own `tests` directory.
fs::path jiv_agents() {
  if (jiv::env::is_set("JIV_BIN_DIR")) return bin("jiv-agents");
  // Two parents up from the resolved program: /b/tests/prog gives /b, and so /b/bin/jiv-agents.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "jiv-agents";
}

// Runs the verb from `cwd`, which matters because both a relative JIV_STATE_DIR and the
// configuration lookup depend on it. A nullopt in `env` unsets that variable for the child.
jiv::testing::ProcResult state_root(const fs::path& cwd, std::map<std::string, std::optional<std::string>> env,
                                    std::vector<std::string> extra = {}) {
  RunOptions o;
  o.cwd = cwd;
  o.env = std::move(env);
  std::vector<std::string> argv = {jiv_agents().string(), "state-root"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv, o);
}

}  // namespace

TEST(StateRootVerb, WithoutHomeOrStateDirFails) {
  fs::path cwd = tree() / "work";
  fs::create_directories(cwd);
  // Both variables have to go: with HOME alone the verb would answer with its default below it.
  auto r = state_root(cwd, {{"HOME", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "state-root: no resolvable state root (set JIV_STATE_DIR or HOME)\n");
}

TEST(StateRootVerb, ResolutionOrderTable) {
  fs::path cwd = tree() / "work";
  fs::create_directories(cwd);
  fs::path configured = tree() / "configured";
  fs::create_directories(configured / ".jiv");
  // The configured path is joined to the directory that holds .jiv, not to .jiv itself, and its
  // ".." is kept unresolved: the expected answer is <configured>/../shared-state.
  write_file(configured / ".jiv" / "config.toml", "state_dir = \"../shared-state\"\n");
  struct Case {
    const char* what;
    fs::path cwd;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  // The /Users/u and /abs/state directories are not created here, so these rows compare the
  // printed path and not a directory. The last row sets the variable where a configuration is also
  // found, which fixes their precedence.
  const Case cases[] = {
      {"home default", cwd, {{"HOME", "/Users/u"}, {"JIV_STATE_DIR", std::nullopt}}, "/Users/u/.jiv\n"},
      {"relative JIV_STATE_DIR against the working directory",
       cwd,
       {{"JIV_STATE_DIR", "state"}},
       (cwd / "state").string() + "\n"},
      {"empty JIV_STATE_DIR is unset", cwd, {{"HOME", "/Users/u"}, {"JIV_STATE_DIR", ""}}, "/Users/u/.jiv\n"},
      {"home-relative JIV_STATE_DIR", cwd, {{"HOME", "/Users/u"}, {"JIV_STATE_DIR", "~/alt"}}, "/Users/u/alt\n"},
      {"configured state_dir",
       configured,
       {{"JIV_STATE_DIR", std::nullopt}},
       (configured / "../shared-state").string() + "\n"},
      {"JIV_STATE_DIR before the configuration", configured, {{"JIV_STATE_DIR", "/abs/state"}}, "/abs/state\n"},
  };
  for (const auto& c : cases) {
    // The extra words must change nothing: each row still expects exit 0 and an empty standard
    // error.
    auto r = state_root(c.cwd, c.env, {"ignored", "--extra"});
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}
