// The projects' repositories, home expansion and the lead manifest reader.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"

namespace jiv::org_board::scope {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// A `.git/HEAD` file is all these tests need for a directory to be taken as a repository root.
void make_checkout(const fs::path& root) { t::write_file(root / ".git" / "HEAD", "ref: refs/heads/main\n"); }

// Covers the filters and the order together: entries are dropped for not being a directory, lying
// outside a repository, or having a path that is missing, empty or not text.
TEST(ProjectRepoPaths, ExistingRepositoryDirectoriesOnceThenTheStartRoot) {
  const fs::path home = t::tree() / "h", start = t::tree() / "start";
  make_checkout(home / "src" / "alpha");
  fs::create_directories(home / "src" / "alpha" / "sub");
  make_checkout(start);
  fs::create_directories(t::tree() / "plain");
  t::write_file(t::tree() / "file", "x");
  const fs::path cfg = t::tree() / "config.toml";
  // Workspace b is written first on purpose, so the expected order can only come from sorting by
  // workspace name. Its "dup" entry expands to the same path as alpha's and must not appear twice.
  t::write_file(cfg, "[work.workspaces.b]\nprojects = [{name = \"s\", path = \"" + start.string() +
                         "\"}, {name = \"dup\", path = \"~/src/alpha/sub\"}]\n"
                         "[work.workspaces.a]\nprojects = [{name = \"alpha\", path = \"~/src/alpha/sub\"}, "
                         "{path = \"" +
                         (t::tree() / "plain").string() + "\"}, {path = \"" + (t::tree() / "file").string() +
                         "\"}, {path = 3}, {name = \"nopath\"}, {path = \"\"}]\n");
  t::EnvScope env({{"JIV_CONFIG", cfg.string()}, {"HOME", home.string()}});
  // Workspace a first: its expanded path as written (not its repository
  // root); the plain directory and the file are dropped; the start root,
  // already listed by workspace b, is not added again.
  EXPECT_EQ(project_repo_paths(start), (std::vector<fs::path>{home / "src" / "alpha" / "sub", start}));

  // Without a workspaces table only the start root is left, and a start outside a repository then
  // gives an empty list.
  t::write_file(cfg, "[paths]\noperator_lane = \"x\"\n");
  EXPECT_EQ(project_repo_paths(start), (std::vector<fs::path>{start}));
  EXPECT_TRUE(project_repo_paths(t::tree() / "plain").empty());
}

// A case with no home unsets `HOME`, and "~/a" then stays as written. A tilde alone, before a user
// name or inside the path is left untouched.
TEST(ExpandHome, OnlyALeadingTildeSlash) {
  const struct {
    std::optional<std::string> home;
    const char* text;
    fs::path want;
  } cases[] = {
      {"/h", "~/a/b", "/h/a/b"}, {"/h", "~", "~"}, {"/h", "~ann/x", "~ann/x"},
      {"/h", "a/~/b", "a/~/b"},  {"/h", "", ""},   {std::nullopt, "~/a", "~/a"},
      {"/h", "/abs", "/abs"},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"HOME", c.home}});
    EXPECT_EQ(expand_home(c.text), c.want) << c.text;
  }
  t::EnvScope env({{"HOME", std::nullopt}});
  EXPECT_EQ(home_dot_jiv(), fs::path(".jiv"));
}

TEST(ParseManifest, KeyValueLines) {
  const fs::path m = t::tree() / "lead.md";
  t::write_file(m,
                "---\r\n"
                "scope: alpha, beta\r\n"
                "no colon here\n"
                "\n"
                "  team :  \"quoted \\\"name\\\" \\u00e9\"  \n"
                "bad: \"\"half\" open\"\"\n"
                "url: https://x/y:1\n"
                ": empty key\n"
                "empty:\n"
                "scope: gamma\n"
                "  ---  \n"
                "tail: \"unterminated\n");
  const std::map<std::string, std::string> want{
      {"", "empty key"},        {"bad", "half\" open"},   {"empty", ""},
      {"scope", "gamma"},       {"tail", "unterminated"}, {"team", "quoted \"name\" \xc3\xa9"},
      {"url", "https://x/y:1"},
  };
  EXPECT_EQ(parse_manifest(m), want);
  EXPECT_TRUE(parse_manifest(t::tree() / "missing.md").empty());
  // A directory yields no content to read, so it gives an empty map like the missing file above.
  EXPECT_TRUE(parse_manifest(t::tree()).empty());
}

}  // namespace
}  // namespace jiv::org_board::scope
