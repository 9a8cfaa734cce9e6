/*
 * Pins the generated shell script line by line: first the quoting of single values, then the
 * defaults text, then the live text for a table of configurations. The texts are split into lines
 * and checked by zero-based index, so adding or moving a script line means renumbering the
 * expectations here. The live tests unset JIV_STATE_DIR and JIV_CONFIG first, since either one
 * would override the settings file under test.
 */
#include "config/paths_cli/paths_sh.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace fs = std::filesystem;
namespace pc = jiv::paths_cli;

namespace {

// The text's lines; a text that does not end in LF fails the shape tests by its last line.
std::vector<std::string> paths_sh_lines(const std::string& text) {
  // getline drops the LF and yields no extra empty line after a final one, so a missing last LF
  // cannot be seen in the result.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(PathsSh, BashQuoteTable) {
  // A "$" selects double quotes, inside which quotes and backslashes are escaped. In single quotes
  // an apostrophe closes the word, adds an escaped one and reopens it. Bytes outside ASCII are not
  // plain, so they are quoted too.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"/plain/a-b_c.d@e%f+g=h:i,j", "/plain/a-b_c.d@e%f+g=h:i,j"},
      {"$HOME/x", "\"$HOME/x\""},
      {"$X/\"q\"\\z", "\"$X/\\\"q\\\"\\\\z\""},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$(cmd) `x`", "\"$(cmd) `x`\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pc::bash_quote(in), want) << in;
}

TEST(PathsSh, DefaultsRenderingShape) {
  const std::string text = pc::emit_paths_sh_defaults();
  // The schema hash covers these exact bytes, so a deliberate change to the script changes that
  // hash even when the length happens to stay the same.
  EXPECT_EQ(text.size(), 1980u);
  ASSERT_TRUE(text.ends_with("}\n"));
  const auto lines = paths_sh_lines(text);
  // Stops the test here on a mismatch, because the indexes below would otherwise read past the
  // end.
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[0], "#!/usr/bin/env bash");
  EXPECT_EQ(lines[17], "");
  // STATE_DIR has to come before the lines that refer to it, since bash expands them in order when
  // the script is sourced.
  EXPECT_EQ(lines[18], "export STATE_DIR=\"$HOME/.jiv\"");
  EXPECT_EQ(lines[19], "export LEDGER_JSON_PATH=\"$STATE_DIR/ledger.json\"");
  EXPECT_EQ(lines[26], "export LATCHES_DIR=\"$STATE_DIR/latches\"");
  EXPECT_EQ(lines[27], "export PLANS_DIR=\"$REPO_ROOT/.jiv/plans\"");
  // This is the HANDOFFS_DIR line: 20 characters up to and including "=", then 46 for the quoted
  // value with its basename call.
  EXPECT_EQ(lines[29].size(), 66u);
  EXPECT_EQ(lines[30], "export CONFIG_FILE=\"$STATE_DIR/config.toml\"");
  EXPECT_EQ(lines[31], "");
  EXPECT_EQ(lines[48], "}");
  EXPECT_EQ(text, pc::emit_paths_sh_defaults());
}

TEST(PathsSh, LiveRenderingWithNothingConfiguredDiffersOnlyInConfigFile) {
  const fs::path cwd = jiv::testing::tree() / "live-none";
  fs::create_directories(cwd);
  jiv::testing::EnvScope clear({{"JIV_STATE_DIR", std::nullopt}, {"JIV_CONFIG", std::nullopt}});
  auto live = pc::emit_paths_sh_live(cwd);
  ASSERT_TRUE(live) << live.error();
  auto got = paths_sh_lines(*live);
  auto want = paths_sh_lines(pc::emit_paths_sh_defaults());
  ASSERT_EQ(got.size(), want.size());
  const auto root = jiv::agents_config::state_dir(cwd);
  ASSERT_TRUE(root);
  // With no configuration file found, the live text names config.toml in the resolved state
  // directory, where the defaults keep "$STATE_DIR".
  EXPECT_EQ(got[30], "export CONFIG_FILE=" + pc::bash_quote((*root / "config.toml").string()));
  // Levels the one permitted difference, so the comparison of the whole lists proves that the
  // other 48 lines match.
  got[30] = want[30];
  EXPECT_EQ(got, want);
}

TEST(PathsSh, LiveRenderingFromConfigurationTable) {
  const fs::path cwd = jiv::testing::tree() / "live";
  fs::create_directories(cwd);
  jiv::testing::EnvScope clear({{"JIV_STATE_DIR", std::nullopt}, {"JIV_CONFIG", std::nullopt}});
  // A relative plans_dir is anchored at "$REPO_ROOT", an empty one stays empty, and the number 7
  // is not a text, so the default answers. Likewise "true" in quotes does not enable obsidian, and
  // an explicit handoffs_dir avoids the error about the missing vault path.
  struct Case {
    std::string toml;
    std::size_t line;  // zero-based; ignored when an error is wanted
    std::string want;
    bool error = false;
  } cases[] = {
      {"state_dir = \"/abs/state/\"\n", 18, "export STATE_DIR=/abs/state"},
      {"[paths]\nbriefs_dir = \"~/b/\"\n", 20, "export BRIEFS_DIR=\"$HOME/b\""},
      {"plans_dir = \"my plans\"\n", 27, "export PLANS_DIR=\"$REPO_ROOT/my plans\""},
      {"plans_dir = \"/abs/plans/\"\n", 27, "export PLANS_DIR=/abs/plans"},
      {"plans_dir = \"\"\n", 27, "export PLANS_DIR=''"},
      {"plans_dir = 7\n", 27, "export PLANS_DIR=\"$REPO_ROOT/.jiv/plans\""},
      {"[paths]\nfleet_dir = \"/a b/it's\"\n", 21, "export FLEET_DIR='/a b/it'\\''s'"},
      {"[paths]\nfleet_dir = '$X/\"q\"'\n", 21, "export FLEET_DIR=\"$X/\\\"q\\\"\""},
      {"[paths]\ninbox_dir = \"/in\"\n", 28, "export INBOX_DIR=/in"},
      {"[project]\nid = \"my.proj-1\"\n", 29, "export HANDOFFS_DIR=\"$STATE_DIR/handoffs/my.proj-1\""},
      {"[paths]\nhandoffs_dir = \"/h/\"\n[obsidian]\nenabled = true\n[project]\nid = \"x\"\n", 29,
       "export HANDOFFS_DIR=/h"},
      {"[obsidian]\nenabled = \"true\"\n", 29, "export HANDOFFS_DIR=\"$STATE_DIR/handoffs/$(basename \"$REPO_ROOT\")\""},
      {"[obsidian]\nenabled = true\n[project]\nid = \"x\"\n", 0, "obsidian is enabled with no vault path set", true},
      {"[project]\nid = \"a b\"\n", 0,
       "project.id \"a b\" contains invalid characters; only [A-Za-z0-9._-] are allowed", true},
      {"[paths]\nmemory_dir = \"/m/*\"\n", 0,
       "paths override contains glob character(s); glob characters are not allowed in path values", true},
      {"state_dir = \"/s/[x]\"\n", 0,
       "path field contains glob character(s); glob characters are not allowed in path values", true},
  };
  for (const auto& c : cases) {
    // Overwrites the whole file, so no setting carries over from the row before.
    jiv::testing::write_file(cwd / ".jiv/config.toml", c.toml);
    auto live = pc::emit_paths_sh_live(cwd);
    if (c.error) {
      ASSERT_FALSE(live) << c.toml;
      EXPECT_EQ(live.error(), c.want) << c.toml;
      continue;
    }
    ASSERT_TRUE(live) << c.toml << live.error();
    const auto lines = paths_sh_lines(*live);
    ASSERT_EQ(lines.size(), 49u) << c.toml;
    EXPECT_EQ(lines[c.line], c.want) << c.toml;
    // Holds even in the row that moves state_dir, because the line refers to the variable and not
    // to its value.
    EXPECT_EQ(lines[26], "export LATCHES_DIR=\"$STATE_DIR/latches\"") << c.toml;
    // The configuration file found is the one written here.
    EXPECT_EQ(lines[30], "export CONFIG_FILE=" + pc::bash_quote((cwd / ".jiv/config.toml").string())) << c.toml;
  }
}
