// The harness arms in this process, through the stand-ins: agy's import and its
// hooks receipt, grok's link and its proof, zcode's configuration.
#include "install/plugin_install/harness_install.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

class HarnessArm : public ::testing::Test {
 protected:
  fs::path home = tree() / "home";
  fs::path grok = tree() / "grok";
  fs::path live = tree() / "state/plugin-stage/jiv";
  EnvScope env{{{"PATH", jiv::testing::fake_bin("grok").parent_path().string() + ":/usr/bin:/bin"},
                {"HOME", home.string()},
                {"GROK_HOME", grok.string()},
                {"JIV_FAKE_DIR", (tree() / "fake").string()},
                {"FAKE_GROK_EXIT", std::nullopt},
                {"FAKE_AGY_EXIT", std::nullopt},
                {"FAKE_AGY_PLUGIN_INSTALL_EXIT", std::nullopt}}};
  void SetUp() override {
    write_file(live / ".claude-plugin/plugin.json", R"({"name":"jiv","version":"1.0.0"})");
    write_file(live / "hooks/hooks.json", "{}");
  }
  std::string calls() { return read_file(tree() / "fake/calls.jsonl"); }
};

TEST_F(HarnessArm, AgyImportsAndReportsTheHooksFile) {
  write_file(live / "hooks/jivane-agy-target-stop-hook.sh", "#!/bin/sh\n");
  auto done = install_agy(live);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->rfind("agy plugin imported; ", 0), 0u) << *done;
  EXPECT_NE(calls().find(R"("argv":["plugin","install",")" + live.string() + "\"]"), std::string::npos) << calls();
  {
    EnvScope no_home("HOME", std::nullopt);
    auto blind = install_agy(live);
    ASSERT_TRUE(blind) << blind.error();
    EXPECT_EQ(*blind, "agy plugin imported; hooks.json status unknown (no HOME)");
  }
  EnvScope fail("FAKE_AGY_PLUGIN_INSTALL_EXIT", "4");
  auto failed = install_agy(live);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "agy exited 4: agy (stand-in): could not import " + live.string());
}

TEST_F(HarnessArm, GrokLinksAndProvesReach) {
  const fs::path link = grok / "plugins/jiv";
  const std::string k = link.string();
  const std::string l = live.string();
  // A file standing at the link's place is refused and left as it was.
  write_file(link, "mine");
  auto refused = install_grok(live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused: " + k + " is not a symlink; move it aside, then rerun jiv config plugin install grok");
  EXPECT_EQ(read_file(link), "mine");
  fs::remove(link);

  auto linked = install_grok(live);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, "linked " + k + " -> " + l + ", reachable: " + k);
  EXPECT_EQ(fs::read_symlink(link), live);
  // Reached already: the link is not looked at again.
  auto again = install_grok(live);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "already installed, reachable: " + k);

  // Linked elsewhere, and reached from outside grok's own directories: relinked.
  const fs::path other = tree() / "old-stage";
  fs::create_directories(other);
  fs::remove(link);
  fs::create_symlink(other, link);
  write_file(tree() / "fake/answers/grok-inspect",
             R"({"plugins":[{"name":"jiv","enabled":true,"provides":{"hooks":true},"path":"/claude/compat/jiv"}]})");
  auto relinked = install_grok(live);
  ASSERT_FALSE(relinked);  // grok's answer still names the compat copy
  EXPECT_EQ(relinked.error(), "linked but the post-link status read is untrusted");
  EXPECT_EQ(fs::read_symlink(link), live);  // the link stays
  write_file(tree() / "fake/answers/grok-inspect", R"({"plugins":[]})");
  auto absent = install_grok(live);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "linked but the post-link status read is absent");
  fs::remove(tree() / "fake/answers/grok-inspect");
  fs::remove(link);
  fs::create_symlink(other, link);
  auto moved = install_grok(live);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "relinked " + k + " -> " + l + " from " + other.string() + ", reachable: " + k);

  // Already pointing at the stage, but not reached (no hooks shipped): no relink.
  fs::remove(live / "hooks/hooks.json");
  auto kept = install_grok(live);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "linked but the post-link status read is absent");
  EXPECT_EQ(fs::read_symlink(link), live);

  EnvScope broken("FAKE_GROK_EXIT", "2");
  auto unknown = install_grok(live);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown: grok inspect --json failed or timed out");
}

TEST_F(HarnessArm, GrokAlreadyLinkedSaysSo) {
  fs::create_directories(grok / "plugins");
  fs::create_symlink(live, grok / "plugins/jiv");
  // grok reaches only the compat copy before the link is looked at, and the link then.
  write_file(tree() / "fake/answers/grok-inspect",
             R"({"plugins":[{"name":"jiv","enabled":true,"provides":{"hooks":true},"path":")" +
                 (grok / "installed-plugins/jiv").string() + R"("}]})");
  auto r = install_grok(live);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "already linked " + (grok / "plugins/jiv").string() + " -> " + live.string() + ", reachable: " +
                    (grok / "installed-plugins/jiv").string());
}

TEST_F(HarnessArm, ZcodeListsTheStageOnce) {
  const fs::path z = home / ".zcode/cli/config.json";
  const std::string s = live.string();
  // Its directory missing: the read counts as not found, the write fails, nothing is created.
  auto nodir = install_zcode(live);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().rfind("cannot write " + z.string() + ": ", 0), 0u) << nodir.error();
  EXPECT_FALSE(fs::exists(home / ".zcode"));

  fs::create_directories(z.parent_path());
  for (int run = 0; run < 2; ++run) {
    auto r = install_zcode(live);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "zcode plugins.dirs lists " + s + " (plugins.enabled=true)");
    EXPECT_EQ(read_file(z), "{\n  \"plugins\": {\n    \"enabled\": true,\n    \"dirs\": [\n      \"" + s + "\"\n    ]\n  }\n}");
  }
  write_file(z, R"({"theme":"t","plugins":{"dirs":["/a"],"enabled":false,"x":1}})");
  ::chmod(z.c_str(), 0600);
  ASSERT_TRUE(install_zcode(live));
  EXPECT_EQ(json_text::parse(read_file(z))->dump(),
            R"({"theme":"t","plugins":{"dirs":["/a",")" + s + R"("],"enabled":true,"x":1}})");
  EXPECT_EQ(jiv::testing::mode_of(z), 0600u);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case refusals[] = {
      {R"({"plugins":{"dirs":"/a"}})", "refusing: plugins.dirs in " + z.string() + " is not an array"},
      {R"({"plugins":[]})", "refusing: plugins key in " + z.string() + " is not an object"},
      {R"([1])", "refusing: " + z.string() + " is not a JSON object"},
  };
  for (const auto& c : refusals) {
    write_file(z, c.text);
    auto r = install_zcode(live);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(z), c.text);
  }
  write_file(z, "{oops");
  auto bad = install_zcode(live);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("refusing: " + z.string() + " does not parse as JSON (", 0), 0u) << bad.error();
  EXPECT_TRUE(bad.error().ends_with("); fix or remove the file and retry"));

  EnvScope no_home("HOME", std::nullopt);
  auto nohome = install_zcode(live);
  ASSERT_FALSE(nohome);
  EXPECT_EQ(nohome.error(), "HOME is unset; cannot locate ~/.zcode/cli/config.json");
}

}  // namespace
}  // namespace jiv::plugin_install
