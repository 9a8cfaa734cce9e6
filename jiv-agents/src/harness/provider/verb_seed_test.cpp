#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "harness/provider/provider.h"

namespace jiv::provider {
namespace {

namespace fs = std::filesystem;

// No plugin tree, unless a test installs one.
std::map<std::string, std::optional<std::string>> no_plugin() {
  return {{"CLAUDE_PLUGIN_ROOT", std::nullopt},
          {"CODEX_PLUGIN_ROOT", std::nullopt},
          {"JIV_REPO_ROOT", std::nullopt},
          {"JIV_HOME", std::nullopt}};
}

TEST(VerbSeed, PackagedContractTable) {
  jiv::testing::EnvScope env(no_plugin());
  struct Case {
    const char* harness;
    const char* prompt;
    const char* want;
  };
  const Case cases[] = {
      {"claude", "/jiv:review now", "/jiv:review now"},
      {"claude", "$jiv:review now", "/jiv:review now"},
      {"claude", "/review now", "/review now"},
      {"claude", "$review now", "$review now"},
      {"opencode", "/review now", "/jiv:review now"},
      {"opencode", "/help", "/help"},
      {"opencode", "   /review   now  ", "/jiv:review   now"},
      {"pi", "/review now", "/skill:review now"},
      {"agy", "/jiv:review now", "/review now"},
      {"codex", "/target fix it", "$jiv:target fix it"},
      {"codex", "/review", "/review"},
      {"codex", "/jiv:review", "$jiv:review"},
      {"codex", "$target x", "$target x"},
      {"codex", "/not-a-jiv-verb x", "/not-a-jiv-verb x"},
      {"gemini", "/jiv:review now", "/jiv:review now"},
      {"nobody", "/jiv:review now", "/jiv:review now"},
      {"opencode", "please /review", "please /review"},
      {"opencode", "  \t ", "  \t "},
      {"opencode", "  /Review x ", "  /Review x "},
      {"codex", "$jiv:review now", "$jiv:review now"},
      {"agy", "/review now", "/review now"},
      {"agy", "$jiv:review", "/review"},
      {"pi", "/jiv:review x", "/skill:review x"},
      {"pi", "$review x", "$review x"},
      {"opencode", "/jiv:review", "/jiv:review"},
      {"opencode", "/a/b x", "/a/b x"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_verb_seed(c.prompt, c.harness), c.want) << c.harness << " " << c.prompt;
}

TEST(PluginVerbs, SkillsAndCommandsOfATree) {
  const fs::path root = jiv::testing::tree() / "plugin";
  jiv::testing::write_file(root / "skills/ship/SKILL.md", "x");
  fs::create_directories(root / "skills/nofile");
  fs::create_directories(root / "skills/dir/SKILL.md");  // a directory, not a file
  jiv::testing::write_file(root / "commands/deploy.md", "x");
  jiv::testing::write_file(root / "commands/ship.md", "x");  // counted once
  jiv::testing::write_file(root / "commands/notes.MD", "x");
  jiv::testing::write_file(root / "commands/readme.txt", "x");
  EXPECT_EQ(read_verbs_from(root), (std::set<std::string>{"deploy", "ship"}));
  EXPECT_EQ(read_verbs_from(jiv::testing::tree() / "missing"), std::set<std::string>{});
}

TEST(PluginVerbs, RootFromTheVariablesOrTheMarker) {
  const fs::path root = jiv::testing::tree() / "plugin";
  auto vars = no_plugin();
  {
    vars["CODEX_PLUGIN_ROOT"] = "/from/codex";
    vars["JIV_REPO_ROOT"] = "/from/repo";
    jiv::testing::EnvScope env(vars);
    EXPECT_EQ(plugin_root(), fs::path("/from/codex"));
  }
  vars = no_plugin();
  vars["JIV_HOME"] = (jiv::testing::tree() / "state").string();
  jiv::testing::EnvScope env(vars);
  EXPECT_EQ(plugin_root(), std::nullopt);
  jiv::testing::write_file(jiv::testing::tree() / "state/install/plugin-root", "  " + root.string() + "\n");
  EXPECT_EQ(plugin_root(), std::nullopt) << "a root without its plugin.json marker is no root";
  jiv::testing::write_file(root / ".claude-plugin/plugin.json", "{}");
  EXPECT_EQ(plugin_root(), root);
}

// The variables in their order: an empty one is skipped, the first set one is
// returned whether or not it exists.
TEST(PluginVerbs, TheFirstNonEmptyVariableNamesTheRoot) {
  struct Case {
    std::optional<std::string> claude, codex, repo;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"", "/codex/root", "/repo/root", fs::path("/codex/root")},
      {"/claude/root", "/codex/root", std::nullopt, fs::path("/claude/root")},
      {std::nullopt, "", "/repo/root", fs::path("/repo/root")},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto vars = no_plugin();
    vars["CLAUDE_PLUGIN_ROOT"] = c.claude;
    vars["CODEX_PLUGIN_ROOT"] = c.codex;
    vars["JIV_REPO_ROOT"] = c.repo;
    vars["JIV_HOME"] = (jiv::testing::tree() / "no-state").string();
    jiv::testing::EnvScope env(vars);
    EXPECT_EQ(plugin_root(), c.want) << c.claude.value_or("-") << " " << c.codex.value_or("-");
  }
}

// The installed tree's verbs are kept once a non-empty set was read, and looked
// for afresh on every call until then. The cache lives as long as the process.
TEST(PluginVerbs, TheInstalledVerbsAreKeptOnceFound) {
  if (!jiv::testing::alone_in_this_process()) return;
  const fs::path root = jiv::testing::tree() / "cached-plugin";
  auto vars = no_plugin();
  vars["CLAUDE_PLUGIN_ROOT"] = root.string();
  jiv::testing::EnvScope env(vars);
  EXPECT_EQ(jivane_verbs(), std::set<std::string>{});
  jiv::testing::write_file(root / "commands/ship.md", "x");
  EXPECT_EQ(jivane_verbs(), std::set<std::string>{"ship"}) << "an empty read is not cached";
  fs::remove_all(root);
  EXPECT_EQ(jivane_verbs(), std::set<std::string>{"ship"});
  EXPECT_EQ(read_verbs_from(root), std::set<std::string>{});
}

TEST(PluginVerbs, CodexReachesThemAsSkills) {
  const fs::path root = jiv::testing::tree() / "plugin";
  jiv::testing::write_file(root / "skills/ship-it/SKILL.md", "x");
  auto vars = no_plugin();
  vars["CLAUDE_PLUGIN_ROOT"] = root.string();
  jiv::testing::EnvScope env(vars);
  EXPECT_EQ(render_verb_seed("/ship-it now", "codex"), "$jiv:ship-it now");
  EXPECT_TRUE(jivane_verbs().count("ship-it"));
}

}  // namespace
}  // namespace jiv::provider
