/*
 * Pins the exact results of path and command parsing, edge cases included. Tables of cases drive
 * the functions that work on text alone, and a failing row prints its pattern or command. The last
 * test builds real directories and links under tree(), because abs_of and physicalize consult the
 * file system, and it sets its own HOME so the result does not depend on the user's.
 */
#include "hooks/write_gate/targets.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::write_gate {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using V = std::vector<std::string>;

TEST(WriteTargets, NormCollapsesSlashesAndOneDotStepPerPass) {
  EXPECT_EQ(norm("a//b///c"), "a/b/c");
  EXPECT_EQ(norm("/x//"), "/x/");
  // One pass removes one of two adjoining steps, as they share a slash.
  EXPECT_EQ(norm("a/././b"), "a/./b");
  EXPECT_EQ(norm("./a"), "./a");
}

TEST(WriteTargets, GlobMatchesWholeTextsByteByByte) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // The first row shows a star crossing a slash: the second star takes "b/c". The bracket rows fix
  // that an unclosed class fails and that "]" closes a class even when it comes first.
  const std::vector<Case> cases = {
      {"gen/*/out/*.txt", "gen/a/out/b/c.txt", true},
      {"docs/?.md", "docs/a.md", true},
      {"docs/?.md", "docs/ab.md", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[abc", "a", false},
      {"[]", "]", false},
      {"[!]", "q", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"a\\", "a", false},
      {"*.rs", "src/x.rs", true},
      {"*.rs", "src/x.rsx", false},
      {"A*", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_impl(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

TEST(WriteTargets, ShellCommandsAndPatchesYieldTheirTargetsInOrder) {
  struct Case {
    std::string file, command;
    V want;
  };
  // "ed file.txt" yields nothing because the editor rule wants whitespace both after the command
  // and before the token; "ed -s file.txt" has both. In the patch rows an empty header adds no
  // path, and the redirections "+x > y" and "echo > x" are not read.
  const std::vector<Case> cases = {
      {"", "cp a b > log", {"log", "b"}},
      {"", "echo hi > out.txt 2>&1", {"out.txt"}},
      {"", "ls &> all.log", {"all.log", "all.log"}},
      {"", "tee -a x y", {"x"}},
      {"", "dd if=a of=b bs=1", {"b"}},
      {"", "cat a | sponge b.txt", {"b.txt"}},
      {"", "echo x >> '/tmp/a b'", {"/tmp/a b"}},
      {"", "cmd; mv a b; cp c d", {"b", "d"}},
      {"", "sed -i 's/a/b/' 'my file'", {"file"}},
      {"", "ed file.txt", {}},
      {"", "ed -s file.txt", {"file.txt"}},
      {"", "cat .jiv/config.toml", {}},
      {"", "jq --in-place . x.json", {"x.json"}},
      {"f.txt", "", {"f.txt"}},
      {"f.txt", "*** Begin Patch\n*** Update File: a.rs\r\n*** Move to: b.rs\n*** Add File: \n+x > y\n*** End Patch",
       {"f.txt", "a.rs", "b.rs"}},
      {"", "echo > x; *** Begin Patch\n*** Delete File: gone.txt\n", {"gone.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(write_targets(c.file, c.command), c.want) << c.command;
}

TEST(WriteTargets, BashWritesNeedsAWholeTokenOrAnInPlaceEditor) {
  const std::string target = R"([^[:space:];|&<>]*\.jiv/config\.toml)";
  const std::string bare = R"(\.jiv/config\.toml)";
  struct Case {
    std::string command;
    bool want;
  };
  // The ".bak" and "tomlx" rows fail on the character after the name. "cat" names the file without
  // any writing form, so it does not count.
  const std::vector<Case> cases = {
      {"echo ok >.jiv/config.toml", true},
      {"sed -i s/x/y/ .jiv/config.toml", true},
      {"cat .jiv/config.toml", false},
      {"cp a repo/.jiv/config.toml", true},
      {"echo ok > .jiv/config.toml.bak", false},
      {"tee .jiv/config.toml < x", true},
      {"echo ok >> \".jiv/config.toml\"", true},
      {"echo ok > x.jiv/config.tomlx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_writes(c.command, target, bare), c.want) << c.command;
}

TEST(WriteTargets, AbsOfExpandsHomeAndConfigAndResolvesDirectoriesOnly) {
  fs::path home = tree() / "home-abs";
  fs::create_directories(home / ".claude");
  // With CLAUDE_CONFIG_DIR unset, the variable expands to the .claude directory under HOME.
  testing::EnvScope env({{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  // Expected values use the canonical form, since the test tree may itself lie behind a link.
  const std::string phys_home = fs::canonical(home).string();
  EXPECT_EQ(abs_of("\"~/notes.md\"", "/"), phys_home + "/notes.md");
  EXPECT_EQ(abs_of("$CLAUDE_CONFIG_DIR/settings.json", "/"), phys_home + "/.claude/settings.json");
  EXPECT_EQ(abs_of("$HOME/x", ""), phys_home + "/x");
  // "/" trims to an empty base, so it behaves like the missing directory in the next check.
  EXPECT_EQ(abs_of("x.txt", "/"), std::nullopt);
  EXPECT_EQ(abs_of("x.txt", ""), std::nullopt);
  EXPECT_EQ(abs_of("\"\"", "/tmp"), std::nullopt);

  // A linked directory on the way is resolved; a link at an existing file's name is not.
  fs::create_directories(tree() / "real");
  fs::create_directory_symlink(tree() / "real", tree() / "link");
  testing::write_file(tree() / "real" / "file", "x");
  fs::create_symlink(tree() / "real" / "file", tree() / "real" / "file-link");
  const std::string real = fs::canonical(tree() / "real").string();
  // "new" and "f" do not exist; they are carried over unchanged behind the resolved directory.
  EXPECT_EQ(physicalize(tree() / "link" / "new" / "f"), fs::path(real) / "new" / "f");
  // Only "link" is replaced. Resolving the last name as well would give "file".
  EXPECT_EQ(physicalize(tree() / "link" / "file-link"), fs::path(real) / "file-link");
  // The doubled slash at the end of the working directory is trimmed before joining.
  EXPECT_EQ(abs_of("link/new", tree().string() + "//"), real + "/new");
}

}  // namespace
}  // namespace jiv::write_gate
