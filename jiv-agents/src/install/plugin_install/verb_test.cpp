// The verb through the built jiv-agents: its routing, refusals and the two
// stage arms, with every root pointed into the test's tree.
#include <gtest/gtest.h>

#include <thread>

#include "base/testkit/test_env.h"
#include "home/state_layout/state_layout.h"
#include "install/plugin_install/testing/checkout.h"
#include "install/plugin_install/verb.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::bin;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::git_in;
using testing::make_checkout;

const std::string kUsage =
    "usage: jiv-agents plugin-install <claude|codex|opencode|agy|grok> [--force]\n"
    "       jiv-agents plugin-install --check [--stage <dir>] [--source <dir>] [--json|-J]\n"
    "         (no --stage checks every plugin root; exit is the worst status across roots)\n"
    "       jiv-agents plugin-install --restage [--source <dir>]\n";

std::map<std::string, std::optional<std::string>> verb_env() {
  return {{"JIV_RECLAIM_STATE_ROOT", (tree() / "state").string()},
          {"JIV_HOME", (tree() / "jivhome").string()},
          {"GROK_HOME", (tree() / "grok").string()},
          {"CI", std::nullopt}};
}

jiv::testing::ProcResult verb(std::vector<std::string> words, std::optional<fs::path> cwd = std::nullopt) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "plugin-install"};
  argv.insert(argv.end(), words.begin(), words.end());
  jiv::testing::RunOptions o;
  o.env = verb_env();
  o.cwd = cwd ? *cwd : tree();
  o.timeout_ms = 120000;
  return jiv::testing::run(argv, o);
}

TEST(PluginInstallVerb, RoutesAndRefuses) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  const std::string after = "plugin install: `--check` after a harness name is not a form; the read-only drift "
                            "check is `jiv-agents plugin-install --check` (no harness name; it checks every plugin root)\n";
  const Case cases[] = {
      {{}, 2, kUsage},
      {{"--force"}, 2, kUsage},
      {{"--json", "--stage", "x"}, 2, kUsage},
      {{"claude", "--check"}, 2, after},
      {{"claude", "--yes"}, 2, "plugin install: --yes/--dry-run apply to the opencode arm only\n"},
      {{"claude", "--dry-run"}, 2, "plugin install: --yes/--dry-run apply to the opencode arm only\n"},
      {{"pi", "--yes"}, 2, "plugin install pi: --extension-src <path> is required (or pass --status)\n"},
      {{"grok", "--installed"}, 2,
       "plugin install: --uninstall/--status/--installed apply to the opencode or grok arms\n"},
      {{"grok", "--uninstall"}, 2,
       "plugin install: --uninstall/--status/--installed apply to the opencode or grok arms\n"},
      {{"--hooks"}, 2, "plugin install: --hooks/--hooks-status apply to the agy arm; name it: plugin-install agy --hooks\n"},
      {{"claude", "--hooks"}, 2,
       "plugin install: --hooks/--hooks-status apply to the agy arm; name it: plugin-install agy --hooks\n"},
      {{"agy", "--hooks"}, 2, "plugin install agy --hooks: --adapter <path> is required\n"},
      // The extra mode word is refused before the hooks arm is chosen.
      {{"agy", "--hooks", "--restage"}, 2,
       "plugin install: `--restage` after a harness name is not a form; the read-only drift check is "
       "`jiv-agents plugin-install --check` (no harness name; it checks every plugin root)\n"},
  };
  for (const auto& c : cases) {
    auto r = verb(c.words);
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(r.exit_code, c.code) << shown << r.err;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(PluginInstallVerb, ParsesValueFlagsAndModeWords) {
  auto a = parse_plugin_install_args({"--check", "--stage", "s1", "--promote", "p", "--stage", "s2", "-J", "claude",
                                      "--restage", "--env-only", "--source"});
  EXPECT_EQ(a.target, "--check");
  EXPECT_EQ(a.extra_mode_word, "--env-only");
  EXPECT_EQ(a.stage, "s2");
  EXPECT_EQ(a.team, "p");
  EXPECT_TRUE(a.json);
  EXPECT_EQ(a.source, std::nullopt);
  auto trailing = parse_plugin_install_args({"--stage", "kept", "x", "--stage"});
  EXPECT_EQ(trailing.stage, std::nullopt);
  EXPECT_EQ(trailing.target, "x");
  auto value_looks_like_flag = parse_plugin_install_args({"--source", "--json", ""});
  EXPECT_EQ(value_looks_like_flag.source, "--json");
  EXPECT_FALSE(value_looks_like_flag.json);
  EXPECT_EQ(value_looks_like_flag.target, "");
}

TEST(PluginInstallVerb, StageOnlyAndRestage) {
  const fs::path state = tree() / "state";
  auto absent = verb({"--restage", "--source", (tree() / "nowhere").string()});
  EXPECT_EQ(absent.exit_code, 0) << absent.err;
  EXPECT_EQ(absent.out, "plugin stage: absent, skipped\n");

  auto outside = verb({"--stage-only"}, tree());
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err.rfind("plugin install: git exited 128: fatal: not a git repository", 0), 0u) << outside.err;
  EXPECT_FALSE(fs::exists(state));

  const fs::path src = tree() / "src";
  make_checkout(src, {{".claude-plugin/plugin.json", "{}"}, {"hooks/hooks.json", "{}"}});
  auto staged = verb({"--stage-only"}, src / "hooks");
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  const fs::path live = state / "plugin-stage/jiv";
  EXPECT_EQ(staged.out, live.string() + "\n");
  EXPECT_EQ(read_file(state_layout::place(tree() / "jivhome", "plugin-root")), live.string() + "\n");

  write_file(src / "new.txt", "n");
  auto restaged = verb({"--restage", "--source", src.string()});
  EXPECT_EQ(restaged.exit_code, 0) << restaged.err;
  const std::string head = git_in(src, {"rev-parse", "HEAD"}).substr(0, 12);
  EXPECT_EQ(restaged.out, "plugin stage: restaged 3 files from " + fs::canonical(src).string() + " at " + head + "\n");
  EXPECT_EQ(read_file(live / "new.txt"), "n");
}

TEST(PluginInstallVerb, TwoStageOnlyRunsAtOnceLeaveOneWholeStage) {
  const fs::path src = tree() / "src";
  std::vector<std::pair<std::string, std::string>> files = {{".claude-plugin/plugin.json", "{}"}};
  for (int i = 0; i < 200; ++i) files.emplace_back("f/" + std::to_string(i), std::string(512, 'a' + i % 26));
  make_checkout(src, files);
  for (int round = 0; round < 3; ++round) {
    jiv::testing::ProcResult r1, r2;
    std::thread t([&] { r1 = verb({"--stage-only", "--source", src.string()}); });
    r2 = verb({"--stage-only", "--source", src.string()});
    t.join();
    EXPECT_EQ(r1.exit_code, 0) << r1.err;
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
    const fs::path stage = tree() / "state/plugin-stage";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stage)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"jiv"});
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(stage / "jiv"))
      if (e.is_regular_file()) ++count;
    EXPECT_EQ(count, files.size());
    EXPECT_EQ(read_file(state_layout::place(tree() / "jivhome", "plugin-root")), (stage / "jiv").string() + "\n");
  }
}

}  // namespace
}  // namespace jiv::plugin_install
