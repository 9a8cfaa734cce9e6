/*
 * Checks the value test, the two text filters and the whole retraction over real files in a test
 * tree. The fixture points the build base, the Codex directory and the home directory into that
 * tree, so the expected values can be computed from one known base. The table tests call the
 * filters directly; the later ones write files, run the retraction and read back both the files
 * and the receipt lines.
 */
#include "install/plugin_install/env_retract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// The build base is pinned into the test's tree, so the exact-value rule is checked
// against a known base and the machine's configuration plays no part.
class Retraction : public ::testing::Test {
 protected:
  // Must stay declared before `env`, whose initialiser reads it: members are initialised in
  // declaration order.
  fs::path base = tree() / "builds";
  EnvScope env{{{"JIV_CARGO_TARGETS_BASE", base.string()},
                {"CODEX_HOME", (tree() / "codex").string()},
                {"HOME", (tree() / "home").string()}}};
  std::string build_value() { return base.string() + "/{workspace-path-hash}"; }
  std::string cache_value() { return (base / "sccache").string(); }
};

TEST_F(Retraction, JivEnvValueAcceptsOnlyWhatTheSystemWrote) {
  EXPECT_TRUE(jiv_env_value("CARGO_BUILD_BUILD_DIR", "/anywhere/.jiv/cargo"));
  EXPECT_TRUE(jiv_env_value("SCCACHE_DIR", "/x/.jivane"));  // ".jiv" anywhere in the text
  EXPECT_TRUE(jiv_env_value("CARGO_BUILD_BUILD_DIR", build_value()));
  EXPECT_TRUE(jiv_env_value("SCCACHE_DIR", cache_value()));
  // The bare base lacks the "/{workspace-path-hash}" tail that an exact match needs.
  EXPECT_FALSE(jiv_env_value("CARGO_BUILD_BUILD_DIR", base.string()));
  // The value is right for the other variable only; each name has its own form.
  EXPECT_FALSE(jiv_env_value("SCCACHE_DIR", build_value()));
  EXPECT_FALSE(jiv_env_value("SCCACHE_DIR", "/home/me/my-sccache"));
  EXPECT_FALSE(jiv_env_value("SCCACHE_DIR", cache_value() + "/"));
}

TEST_F(Retraction, ShellBlocks) {
  struct Case {
    std::string before;
    std::optional<std::string> after;
  };
  // An `after` of nothing means that no rewrite is due, while "" means that the file is rewritten
  // as empty. The two must not be confused, since the caller writes whenever it gets a text.
  const Case cases[] = {
      {"alias a=b\n", std::nullopt},
      {"x\n# jiv: cargo build-dir\nexport SCCACHE_DIR=/s\nexport CARGO_BUILD_BUILD_DIR=/b\nalias ll='ls -l'\n",
       "x\nalias ll='ls -l'\n"},
      // An indented export is not part of the block: only the marker line goes.
      {"# jiv: cargo build-dir\n  export SCCACHE_DIR=/s\n", "  export SCCACHE_DIR=/s\n"},
      {"a\n# jiv: cargo build-dir\r\nexport SCCACHE_DIR=/s\r\nb\n", "a\nb\n"},
      {"a\n# jiv: cargo build-dir", "a\n"},
      {"# jiv: cargo build-dir\nexport CARGO_BUILD_BUILD_DIR=/b", ""},
      // A marker that shares its line with other text is left alone, file untouched.
      {"# jiv: cargo build-dir please keep\nexport SCCACHE_DIR=/mine\n", std::nullopt},
      {"echo x # jiv: cargo build-dir\nexport SCCACHE_DIR=/mine\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_rc_block(c.before), c.after) << c.before;
}

TEST_F(Retraction, CodexTable) {
  const std::string build = "CARGO_BUILD_BUILD_DIR = \"" + build_value() + "\"";
  const std::string cache = "SCCACHE_DIR=\"" + cache_value() + "\"";
  struct Case {
    std::string before;
    std::optional<std::string> after;
  };
  // In the second case the blank line between the two exports survives though the header goes,
  // because blank lines do not count as entries. In the "\r\n" case with K the remaining lines
  // come out with "\n", whereas the "/mine" case removes nothing and so leaves its endings alone.
  const Case cases[] = {
      {"[shell_environment_policy.set]\n" + cache + "\nOTHER = \"1\"\n",
       "[shell_environment_policy.set]\nOTHER = \"1\"\n"},
      {"model = \"m\"\n[shell_environment_policy.set]\n" + cache + "\n\n" + build + "\n[x]\ny = 1\n",
       "model = \"m\"\n\n[x]\ny = 1\n"},
      // The table at the end of the text loses its header too.
      {"[shell_environment_policy.set]\n" + build + "\n", ""},
      {"[shell_environment_policy.set]\r\n" + cache + "\r\nK = 2\r\n", "[shell_environment_policy.set]\nK = 2\n"},
      {"[shell_environment_policy.set]\r\nSCCACHE_DIR = \"/mine\"\r\n", std::nullopt},
      // The same keys in another table are not the exports.
      {"[other]\n" + cache + "\n", std::nullopt},
      {"[shell_environment_policy.set]\nSCCACHE_DIRS = \"" + cache_value() + "\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_retract_filter(c.before), c.after) << c.before;
}

TEST_F(Retraction, RewritesTheFourFilesAndASecondRunIsQuiet) {
  const fs::path home = tree() / "home";
  const fs::path settings = home / ".claude/settings.json";
  struct Case {
    std::string before;
    std::string after;
  };
  // Each settings text alone: a removal puts the last member in the removed one's place.
  const Case settings_cases[] = {
      {R"({"env":{"A":"1","CARGO_BUILD_BUILD_DIR":"/x/.jiv/b","B":"2","C":"3"},"z":1})",
       "{\n  \"env\": {\n    \"A\": \"1\",\n    \"C\": \"3\",\n    \"B\": \"2\"\n  },\n  \"z\": 1\n}\n"},
      {R"({"env":{"CARGO_BUILD_BUILD_DIR":")" + build_value() + R"(","SCCACHE_DIR":")" + cache_value() +
           R"("},"model":"m","theme":"t"})",
       "{\n  \"theme\": \"t\",\n  \"model\": \"m\"\n}\n"},
      {R"({"env":{"SCCACHE_DIR":"/home/me/cache"}})", R"({"env":{"SCCACHE_DIR":"/home/me/cache"}})"},
  };
  for (const auto& c : settings_cases) {
    write_file(settings, c.before);
    env_retract_lines();
    EXPECT_EQ(read_file(settings), c.after) << c.before;
  }

  // From here all four files stand together. Three hold something to remove and .bashrc does not,
  // so the summary must list exactly three paths, in the order in which they are handled.
  write_file(settings, R"({"env":{"SCCACHE_DIR":"/a/.jiv/s"}})");
  ::chmod(settings.c_str(), 0640);
  write_file(tree() / "codex/config.toml", "[shell_environment_policy.set]\nSCCACHE_DIR = \"/a/.jiv/s\"\n");
  write_file(home / ".zshrc", "# jiv: cargo build-dir\nexport SCCACHE_DIR=/a/.jiv/s\n");
  write_file(home / ".bashrc", "alias x=y\n");
  auto lines = env_retract_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].problem);
  EXPECT_EQ(lines[0].text, "removed the machine-wide CARGO_BUILD_BUILD_DIR/SCCACHE_DIR exports an older install wrote: " +
                               settings.string() + ", " + (tree() / "codex/config.toml").string() + ", " +
                               (home / ".zshrc").string());
  // The only variable goes, then the emptied `env`, which leaves an empty object and the final
  // newline.
  EXPECT_EQ(read_file(settings), "{}\n");
  EXPECT_EQ(jiv::testing::mode_of(settings), 0640u);  // kept across the rename
  EXPECT_EQ(read_file(tree() / "codex/config.toml"), "");
  EXPECT_EQ(read_file(home / ".zshrc"), "");
  EXPECT_EQ(read_file(home / ".bashrc"), "alias x=y\n");
  // The first run left nothing that matches, so the second has neither a problem nor a summary to
  // give.
  EXPECT_TRUE(env_retract_lines().empty());
  // Nothing but the files themselves stands in their directories: no temporary is left.
  for (const auto& d : {home, home / ".claude", tree() / "codex"})
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(Retraction, ASettingsFileThatIsNotJsonIsLeftAlone) {
  const fs::path settings = tree() / "home/.claude/settings.json";
  // The first text is cut short and fails to parse; the second is valid JSON but an array. Both
  // take the same path to a single problem line, with no summary since no file changed.
  for (const std::string& text : {std::string("{\"env\": "), std::string("[1]")}) {
    write_file(settings, text);
    auto lines = env_retract_lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].problem);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The parser's own reason in the brackets is left open.
    EXPECT_EQ(lines[0].text.rfind("jiv plugin install: claude env: " + settings.string() + " is not valid JSON (", 0), 0u)
        << lines[0].text;
    EXPECT_TRUE(lines[0].text.ends_with("); left alone")) << lines[0].text;
    EXPECT_EQ(read_file(settings), text);
  }
}

TEST_F(Retraction, ALinkedStartupFileStaysALink) {
  const fs::path dotfiles = tree() / "dotfiles/zshrc";
  write_file(dotfiles, "a\n# jiv: cargo build-dir\nexport SCCACHE_DIR=/a/.jiv/s\n");
  // Creating a link does not create its parent directory, so the home directory has to be there
  // first.
  fs::create_directories(tree() / "home");
  fs::create_symlink(dotfiles, tree() / "home/.zshrc");
  env_retract_lines();
  // The edit must land in the file behind the link; a rename over the link itself would leave a
  // plain file here and the dotfiles copy unchanged.
  EXPECT_TRUE(fs::is_symlink(tree() / "home/.zshrc"));
  EXPECT_EQ(read_file(dotfiles), "a\n");
}

}  // namespace
}  // namespace jiv::plugin_install
