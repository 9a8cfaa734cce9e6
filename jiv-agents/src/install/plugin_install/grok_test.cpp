/*
 * Checks how grok's own plugin report becomes a one-line receipt, and how the plugin link is
 * replaced. The receipt tests write an answer for a fake grok found first on PATH, call the status
 * function and compare its full text. What matters is the split between absent, where grok
 * answered and lists no usable plugin, and unknown, where no usable answer came back. The link
 * test needs no grok and works on a directory of its own.
 */
#include "install/plugin_install/grok.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "install/plugin_install/internal/child_bound.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

class GrokTest : public ::testing::Test {
 protected:
  fs::path home = tree() / "grokhome";
  // The caller's session id is set on purpose, so a later check can show that the child does not
  // get it. The fault switches are unset, so that only a test's inner scope turns one on.
  EnvScope env{{{"PATH", jiv::testing::fake_bin("grok").parent_path().string() + ":/usr/bin:/bin"},
                {"GROK_HOME", home.string()},
                {"JIV_FAKE_DIR", (tree() / "fake").string()},
                {"JIV_FAKE_LOG_ENV", "GROK_SESSION_ID"},
                {"GROK_SESSION_ID", "session-of-the-caller"},
                {"FAKE_GROK_EXIT", std::nullopt},
                {"FAKE_GROK_GARBAGE", std::nullopt},
                {"FAKE_GROK_DELAY_MS", std::nullopt}}};

  void answer(const std::string& plugins) { write_file(tree() / "fake/answers/grok-inspect", "{\"plugins\":" + plugins + "}"); }
  // `enabled` and `hooks` are spliced in as raw JSON, so plain true gives a boolean and a quoted
  // value gives a string.
  std::string jiv_at(const std::string& path, const std::string& name = "jiv", const std::string& enabled = "true",
                     const std::string& hooks = "true") {
    return R"({"name":")" + name + R"(","enabled":)" + enabled + R"(,"provides":{"hooks":)" + hooks + R"(},"path":")" +
           path + R"("})";
  }
};

TEST_F(GrokTest, ReceiptsFromWhatGrokReports) {
  const std::string claude_scan = (tree() / "claude/plugins/jiv").string();
  const std::string via_dotdot = (home / "sibling/../plugins/jiv").string();
  struct Case {
    std::string plugins;
    std::string receipt;
  };
  const std::string untrusted_tail =
      " (grok found jiv only through the Claude-compat scan and runs no hooks from an untrusted plugin; run: jiv config "
      "plugin install grok)";
  // The cases pin three rules: names match exactly (jivane counts, jivane-extra does not); enabled
  // must be a boolean, not the string true; and a place counts as inside by path component, so
  // plugins-not is outside plugins. A reachable entry wins over an untrusted one listed earlier,
  // and of two untrusted ones the first is named.
  const Case cases[] = {
      {"[" + jiv_at(via_dotdot) + "]", "reachable: " + via_dotdot},
      {"[" + jiv_at(claude_scan) + "," + jiv_at((home / "installed-plugins/jiv").string(), "jivane") + "]",
       "reachable: " + (home / "installed-plugins/jiv").string()},
      {"[" + jiv_at(claude_scan) + "," + jiv_at("/other/jiv") + "]", "untrusted: " + claude_scan + untrusted_tail},
      {"[" + jiv_at((home / "plugins/jiv").string(), "jivane-extra") + "," +
           jiv_at((home / "plugins/jiv").string(), "jiv", "\"true\"") + "]",
       "absent: no enabled jiv plugin with hooks"},
      {"[" + jiv_at((home / "plugins/jiv").string(), "jiv", "true", "false") + "]", "absent: no enabled jiv plugin with hooks"},
      {"[" + jiv_at((home / "plugins-not/jiv").string()) + "]",
       "untrusted: " + (home / "plugins-not/jiv").string() + untrusted_tail},
      {"[]", "absent: no enabled jiv plugin with hooks"},
      {"{}", "unknown: inspect output has no plugins array"},
  };
  for (const auto& c : cases) {
    answer(c.plugins);
    EXPECT_EQ(grok_status_receipt(), c.receipt) << c.plugins;
  }
  // The caller's grok session is not handed to grok.
  const std::string calls = read_file(tree() / "fake/calls.jsonl");
  auto first = json_text::parse(calls.substr(0, calls.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["argv"].dump(), R"(["inspect","--json"])");
  EXPECT_TRUE((*first)["env"]["GROK_SESSION_ID"].is_null());
}

TEST_F(GrokTest, UnknownWhenGrokCannotBeAskedOrRead) {
  answer("[]");
  {
    EnvScope e("FAKE_GROK_GARBAGE", "this is not json");
    EXPECT_EQ(grok_status_receipt(), "unknown: inspect output did not parse as JSON");
  }
  {
    EnvScope e("FAKE_GROK_EXIT", "3");
    EXPECT_EQ(grok_status_receipt(), "unknown: grok inspect --json failed or timed out");
  }
  {
    // These bytes are not valid UTF-8, which is reported as a failed run and not as a parse error.
    EnvScope e("FAKE_GROK_GARBAGE", "\xff\xfe");
    EXPECT_EQ(grok_status_receipt(), "unknown: grok inspect --json failed or timed out");
  }
  {
    // The bound of 1 runs out long before the fake's 120000 ms delay, so the test does not wait
    // for it.
    testing::GrokBoundScope bound(1);
    EnvScope e("FAKE_GROK_DELAY_MS", "120000");
    EXPECT_EQ(grok_status_receipt(), "unknown: grok inspect --json failed or timed out");
  }
  {
    EnvScope e("PATH", (tree() / "empty-dir").string());
    EXPECT_EQ(grok_status_receipt(), "unknown: grok not found on PATH");
  }
}

TEST(GrokSwap, ReplacesTheLinkAndAStaleTemporary) {
  const fs::path dir = tree() / "plugins";
  fs::create_directories(dir);
  fs::create_symlink(tree() / "old-stage", dir / "jiv");
  // The temporary name holds the process id, so the test can plant the very link the swap would
  // collide with.
  fs::create_symlink(tree() / "stale", dir / (".jiv.new-" + std::to_string(::getpid())));
  ASSERT_TRUE(swap_grok_symlink(dir, dir / "jiv", tree() / "new-stage"));
  EXPECT_EQ(fs::read_symlink(dir / "jiv"), tree() / "new-stage");
  // symlink_status looks at the link itself; following it would call a leftover dangling link
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (".jiv.new-" + std::to_string(::getpid())))));
  auto missing = swap_grok_symlink(tree() / "no-dir", tree() / "no-dir/jiv", tree() / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot create " + (tree() / "no-dir/.jiv.new-").string(), 0), 0u);
}

}  // namespace
}  // namespace jiv::plugin_install
