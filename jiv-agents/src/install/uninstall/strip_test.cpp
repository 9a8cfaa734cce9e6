/*
 * Pins down what the uninstall filters remove and, just as closely, what they leave to the user.
 * The filters run on literal inputs and their results are compared as exact text, so member order
 * and line endings count. The writer runs on real files and links in a test tree, where the mode,
 * the link and any leftover temporary can be checked.
 */
#include "install/uninstall/strip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testkit/test_env.h"

namespace jiv::uninstall {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Recognised by the platform variable alone, as the path holds no `/jivane/`.
const char* kOurs = R"({"type": "command", "command": "JIV_PLATFORM=claude ~/x/hooks/session-start.sh"})";

TEST(UninstallHooks, WhichEntriesAreTheProducts) {
  // The false cases are near misses: a session-start script with neither sign of the product, a
  // name one character too long, a command that is a number, and a bare string that holds a hook
  // path but is not an object.
  const std::pair<const char*, bool> cases[] = {
      {R"({"name": "jiv-session-start"})", true},
      {R"({"command": "/opt/jivane/hooks/session-start.sh"})", true},
      {R"({"command": "JIV_PLATFORM=codex hooks/session-start.sh"})", true},
      {R"({"command": "sh ~/.jiv/hooks/worktree-remove.sh"})", true},
      {R"({"command": "~/other/hooks/session-start.sh"})", false},
      {R"({"name": "jiv-session-start2"})", false},
      {R"({"command": 5})", false},
      {R"("hooks/worktree-remove.sh")", false},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(is_jivane_hook(Json::parse(entry)), want) << entry;
}

TEST(UninstallHooks, StripJsonKeepsTheUsersEntriesInOrder) {
  // SessionStart loses one hook from a shared group, Lone loses its whole event, and Mixed loses
  // one group of three. Stop and the last two groups of Mixed have nothing to remove and must
  // survive although they look empty.
  Json root = Json::parse(std::string(R"({
    "model": "x",
    "hooks": {
      "PreToolUse": [{"matcher": "*", "hooks": [{"command": "mine.sh"}]}],
      "SessionStart": [
        {"matcher": "a", "hooks": [)") + kOurs + R"(, {"command": "user.sh"}]},
        {"matcher": "b", "hooks": [{"command": "later.sh"}]}
      ],
      "Stop": [],
      "Lone": [{"hooks": [{"name": "jiv-session-start"}]}],
      "Mixed": [{"hooks": [{"command": "hooks/worktree-remove.sh"}]}, {"nohooks": 1}, {"hooks": []}],
      "Foreign": [{"hooks": [{"command": "~/other/hooks/session-start.sh"}]}]
    }
  })");
  // One hook each from SessionStart, Lone and Mixed; the group and event that go with them add
  // nothing to the count.
  EXPECT_EQ(strip_json(root), 3);
  const Json want = Json::parse(R"({
    "model": "x",
    "hooks": {
      "PreToolUse": [{"matcher": "*", "hooks": [{"command": "mine.sh"}]}],
      "SessionStart": [
        {"matcher": "a", "hooks": [{"command": "user.sh"}]},
        {"matcher": "b", "hooks": [{"command": "later.sh"}]}
      ],
      "Stop": [],
      "Mixed": [{"nohooks": 1}, {"hooks": []}],
      "Foreign": [{"hooks": [{"command": "~/other/hooks/session-start.sh"}]}]
    }
  })");
  // Comparing dumps checks the order of the members as well as their values.
  EXPECT_EQ(root.dump(), want.dump());

  // Losing its last event leaves `hooks` itself in place as an empty object.
  Json only = Json::parse(R"({"hooks": {"SessionStart": [{"hooks": [{"name": "jiv-session-start"}]}]}})");
  EXPECT_EQ(strip_json(only), 1);
  EXPECT_EQ(only.dump(), R"({"hooks":{}})");
  Json list = Json::parse("[1]");
  EXPECT_EQ(strip_json(list), 0);
}

TEST(UninstallHooks, StripJsonEnvSwapRemoves) {
  // Removing the first variable moves PATH into its slot, giving {PATH, SCCACHE_DIR}; the second
  // is then last and is simply popped.
  Json a = Json::parse(
      R"({"env": {"CARGO_BUILD_BUILD_DIR": "~/.jiv/build", "SCCACHE_DIR": "~/.jiv/sccache", "PATH": "/bin"}})");
  EXPECT_EQ(strip_json(a), 2);
  EXPECT_EQ(a.dump(), R"({"env":{"PATH":"/bin"}})");
  // The last member B takes the freed first slot, so the order becomes B, A rather than A, B.
  Json b = Json::parse(R"({"env": {"SCCACHE_DIR": "/x/.jiv/s", "A": "1", "B": "2"}})");
  EXPECT_EQ(strip_json(b), 1);
  EXPECT_EQ(b.dump(), R"({"env":{"B":"2","A":"1"}})");
  // Neither qualifies: one path lies outside the state directory and the other value is not a
  // string.
  Json c = Json::parse(R"({"env": {"CARGO_BUILD_BUILD_DIR": "/tmp/build", "SCCACHE_DIR": 3}})");
  EXPECT_EQ(strip_json(c), 0);
  EXPECT_EQ(c.dump(), R"({"env":{"CARGO_BUILD_BUILD_DIR":"/tmp/build","SCCACHE_DIR":3}})");
}

TEST(UninstallText, CodexToml) {
  // The hook block is indented and holds a blank line, which must not end it early. The
  // SCCACHE_DIR line points elsewhere yet goes, because it sits in the state table; `[profiles.x]`
  // ends that table, and of its two build directories only the one under `.jiv` is dropped.
  const std::string text =
      "model = \"o3\"\n"
      "# Added by `jiv config setup cli-hooks`\n"
      "  [[hooks.SessionStart]]\n"
      "\n"
      "[[hooks.SessionStart.hooks]]\n"
      "  type = \"command\"\n"
      "  command = \"~/.jiv/hooks/session-start.sh\"\n"
      "[user]\n"
      "name = \"me\"\n"
      "[hooks.state.\"jiv@jivane:session-start\"]\n"
      "trusted = true\n"
      "SCCACHE_DIR = \"/elsewhere\"\n"
      "[profiles.x]\n"
      "CARGO_BUILD_BUILD_DIR = \"~/.jiv/build\"\n"
      "CARGO_BUILD_BUILD_DIR = \"/tmp/keep\"\n"
      "[plugins.\"jiv@jivane\"]\n"
      "enabled = true\n";
  EXPECT_EQ(strip_codex_toml(text), std::optional<std::string>(
                                        "model = \"o3\"\n"
                                        "[user]\n"
                                        "name = \"me\"\n"
                                        "[profiles.x]\n"
                                        "CARGO_BUILD_BUILD_DIR = \"/tmp/keep\"\n"
                                        "[plugins.\"jiv@jivane\"]\n"
                                        "enabled = true\n"));
  // A block cut short: the line that ends it is judged as any other.
  EXPECT_EQ(strip_codex_toml("# Added by `jiv config setup cli-hooks`\nkeep = 1\n"),
            std::optional<std::string>("keep = 1\n"));
}

TEST(UninstallText, RcAndCrontab) {
  // The last line "b" had no newline and gains one, because a line was dropped and the text was
  // rejoined.
  EXPECT_EQ(strip_rc("a\n# jiv: cargo build-dir\nexport CARGO_BUILD_BUILD_DIR=~/.jiv/build\nexport "
                     "SCCACHE_DIR=~/.jiv/sccache\nb"),
            std::optional<std::string>("a\nb\n"));
  // The blank line after the marker ends the product's part, so both it and the export below stay.
  EXPECT_EQ(strip_rc("# jiv: cargo build-dir\n\nexport SCCACHE_DIR=~/.jiv/sccache\n"),
            std::optional<std::string>("\nexport SCCACHE_DIR=~/.jiv/sccache\n"));
  // Without the marker an export is the user's, even when it points into `.jiv`.
  EXPECT_EQ(strip_rc("export CARGO_BUILD_BUILD_DIR=~/.jiv/build\n"), std::nullopt);

  EXPECT_EQ(strip_crontab("0 * * * * user\n# BEGIN autocorrect-managed\n5 * * * * job\n# END "
                          "autocorrect-managed\n1 * * * * other\n"),
            std::optional<std::string>("0 * * * * user\n1 * * * * other\n"));
  // The managed block was the whole crontab, which leaves a lone newline.
  EXPECT_EQ(strip_crontab("# BEGIN autocorrect-managed\njob\n# END autocorrect-managed\n"),
            std::optional<std::string>("\n"));
  // The block is never closed, so "more" is dropped along with "job".
  EXPECT_EQ(strip_crontab("keep\n# BEGIN autocorrect-managed\njob\nmore\n"), std::optional<std::string>("keep\n"));
  // A stray end line goes without taking its neighbours.
  EXPECT_EQ(strip_crontab("a\n# END autocorrect-managed\nb\n"), std::optional<std::string>("a\nb\n"));
  // Nothing to drop: no change, whatever the line endings.
  for (const char* t : {"a\r\nb\r\n", "no final newline", ""}) {
    EXPECT_EQ(strip_crontab(t), std::nullopt) << t;
    EXPECT_EQ(strip_rc(t), std::nullopt) << t;
    EXPECT_EQ(strip_codex_toml(t), std::nullopt) << t;
  }
  // A dropped line normalises the endings of the rest.
  EXPECT_EQ(strip_crontab("a\r\n# END autocorrect-managed\r\nb"), std::optional<std::string>("a\nb\n"));
}

TEST(UninstallRewrite, ThroughALinkKeepingTheMode) {
  fs::path real = tree() / "dotfiles" / "settings.json";
  // The file and its link live in different directories, which shows that the temporary is made
  // beside the target.
  write_file(real, "old");
  ::chmod(real.c_str(), 0640);
  fs::path link = tree() / "home" / "settings.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  // A link planted under the temporary's name is removed, not written through.
  fs::path decoy = tree() / "decoy";
  write_file(decoy, "decoy");
  fs::create_symlink(decoy, tree() / "dotfiles" / "settings.json.jiv-uninstall.tmp");
  auto r = rewrite(link, "new\n");
  ASSERT_TRUE(r) << r.error();
  // The message names the link the caller passed, not the file behind it.
  EXPECT_EQ(*r, "edited " + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new\n");
  EXPECT_EQ(jiv::testing::mode_of(real), 0640u);
  EXPECT_EQ(read_file(decoy), "decoy");
  // The rename consumed the temporary, so nothing is left under its name.
  EXPECT_FALSE(fs::exists(tree() / "dotfiles" / "settings.json.jiv-uninstall.tmp"));

  // A path that does not exist cannot be resolved, so the call fails before anything is written.
  auto missing = rewrite(tree() / "none.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with((tree() / "none.json").string() + ": ")) << missing.error();
}

}  // namespace
}  // namespace jiv::uninstall
