/*
 * Runs the plans-path functions against real files, Git checkouts and configuration written under
 * tree(), then compares the returned path, exit code, printed text and what is left on disk. The
 * PlansDir fixture pins the spaces root through the environment and creates a repository before
 * each of its tests; PlanPath adds the naming command on top of it. Configuration is read from
 * files, so a test sets its case by rewriting .jiv/config.toml before the call, and what one case
 * leaves there still applies to the next call in that test.
 */
#include "plans/plans_path/plans_path.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"

#include <cstdlib>

namespace jiv::plans_path {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

struct Ran {
  int code;
  std::string out, err;
};

// The repository's own file enables a vault, yet the first call reports it as disabled. That file
// stays in place for the second call, so getting "notes" and not "elsewhere" shows which
// configuration was read.
TEST(PlansPathVault, OnlyTheHomeConfigurationNamesTheVault) {
  fs::path repo = tree() / "repo";
  write_file(repo / ".jiv" / "config.toml",
             "[obsidian]\nenabled = true\nvault = \"" + (tree() / "elsewhere").string() + "\"\n");
  auto from_repo = vault_root(repo);
  ASSERT_FALSE(from_repo);
  EXPECT_EQ(from_repo.error().text, "path template uses {vault} but obsidian.enabled is false");

  auto global = agents_config::global_config_path();
  ASSERT_TRUE(global);
  write_file(*global, "[obsidian]\nenabled = true\nvault = \"" + (tree() / "notes").string() + "\"\n");
  auto from_home = vault_root(repo);
  ASSERT_TRUE(from_home) << from_home.error().text;
  EXPECT_EQ(*from_home, (tree() / "notes").string());
}

TEST(PlansPathProject, NamesThatCouldLeaveTheTreeAreRefused) {
  fs::path repo = tree() / "repo";
  struct Case {
    const char* id_toml;
    bool ok;
  };
  // "a..b" is refused although it is no parent reference by itself: two dots anywhere are enough.
  // The last id holds a TOML escape, so the NUL appears when the configuration is parsed and not
  // in this C string.
  const Case cases[] = {{"\"pinned\"", true},  {"\"..\"", false},     {"\"a..b\"", false},
                        {"\"../x\"", false},   {"\"/abs\"", false},    {"\"a\\u0000b\"", false}};
  for (const auto& c : cases) {
    write_file(repo / ".jiv" / "config.toml", std::string("[project]\nid = ") + c.id_toml + "\n");
    // The root's own name, "repo", would be acceptable here, so an error also proves that a bad id
    // does not fall back to the remote or to the directory name.
    auto name = project_name(repo);
    EXPECT_EQ(static_cast<bool>(name), c.ok) << c.id_toml;
  }
}

// A checkout with its own repository; the spaces root follows the state root.
struct PlansDir : ::testing::Test {
  fs::path anchor = tree() / "checkout";
  // With JIV_SPACES_DIR unset and no `paths.spaces_dir`, the spaces root becomes "spaces" under
  // this state directory, which is the layout space_plans() expects.
  testing::EnvScope env{{{"JIV_SPACES_DIR", std::nullopt}, {"JIV_STATE_DIR", (tree() / "state").string()}}};
  void SetUp() override {
    // space_plans() dereferences canonical_repo_root(anchor), so the repository has to exist
    // before a test body runs; a failed assertion here skips the body.
    fs::create_directories(anchor);
    ASSERT_EQ(std::system(("git init -q '" + anchor.string() + "' >/dev/null 2>&1").c_str()), 0);
  }
  // Builds the expected path with the same slug function as the paths module, so these tests pin
  // the layout and not the slug's spelling.
  fs::path space_plans() const {
    return tree() / "state" / "spaces" / paths::space_slug(*paths::canonical_repo_root(anchor)) / "plans";
  }
  Ran plan_dir(const std::vector<std::string>& args) const {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run_plan_dir(args);
    // Both captures end before the caller asserts anything; braces evaluate left to right, so
    // stderr is collected after the code and stdout are stored.
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(PlansDir, TheLegacyDirectoryMovesIntoTheSpaceOnceWithItsMarker) {
  // One file lies at the top and one in a subdirectory, so the move has to carry the whole tree.
  write_file(anchor / ".jiv" / "plans" / "a.md", "plan a\n");
  write_file(anchor / ".jiv" / "plans" / "sub" / "b.md", "plan b\n");
  auto got = plans_content_dir(anchor);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, space_plans());
  EXPECT_FALSE(fs::exists(anchor / ".jiv" / "plans"));
  EXPECT_EQ(testing::read_file(space_plans() / "sub" / "b.md"), "plan b\n");
  // The marker lies beside the old directory and names the space, that is, the parent of its
  // "plans" directory.
  EXPECT_EQ(testing::read_file(anchor / ".jiv" / "MOVED-TO"), space_plans().parent_path().string() + "\n");

  // A second call finds the space there and changes nothing.
  const auto before = testing::files_under(tree());
  EXPECT_EQ(plans_content_dir(anchor), space_plans());
  EXPECT_EQ(testing::files_under(tree()), before);
  auto ran = plan_dir({anchor.string()});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, space_plans().string() + "\n");
}

// Two conditions block the move: the old directory is a symbolic link, or JIV_SPACES_DIR sends the
// spaces elsewhere. In both the space path is still returned, though nothing exists there yet.
TEST_F(PlansDir, ALinkedLegacyDirectoryOrASpaceElsewhereIsNeverMoved) {
  fs::create_directories(tree() / "real-plans");
  fs::create_directories(anchor / ".jiv");
  fs::create_directory_symlink(tree() / "real-plans", anchor / ".jiv" / "plans");
  EXPECT_EQ(plans_content_dir(anchor), space_plans());
  EXPECT_TRUE(fs::is_symlink(anchor / ".jiv" / "plans"));
  EXPECT_FALSE(fs::exists(space_plans()));
  // Removes the link itself, not its target, so that the next write makes a real directory and the
  // environment override alone can prevent the move.
  fs::remove(anchor / ".jiv" / "plans");

  write_file(anchor / ".jiv" / "plans" / "a.md", "plan a\n");
  testing::EnvScope elsewhere("JIV_SPACES_DIR", (tree() / "elsewhere").string());
  auto got = plans_content_dir(anchor);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->string().starts_with((tree() / "elsewhere").string())) << *got;
  EXPECT_TRUE(fs::exists(anchor / ".jiv" / "plans" / "a.md"));
  EXPECT_FALSE(fs::exists(*got));
  EXPECT_FALSE(fs::exists(anchor / ".jiv" / "MOVED-TO"));
}

TEST_F(PlansDir, ConfiguredDirectoriesAndClaudeCodesSettingComeFirst) {
  struct Case {
    std::string config;
    std::optional<fs::path> want;
  };
  // A placeholder that cannot be resolved gives none; it does not fall through to the space
  // layout, which would hide the mistake in the setting.
  const std::vector<Case> cases = {
      {"plans_dir = \".jiv/plans\"\n", anchor / ".jiv" / "plans"},  // no slash: an ordinary relative value
      {"plans_dir = \"docs/plans\"\n", anchor / "docs" / "plans"},
      {"plans_dir = \"/abs/plans\"\n", fs::path("/abs/plans")},
      {"plans_dir = \"~/p/{project}\"\n", fs::path(std::getenv("HOME")) / "p" / "checkout"},
      {"plans_dir = \"{bogus}/x\"\n", std::nullopt},
  };
  // This old directory exists through all the cases, so a move started by mistake would show up in
  // the check after the loop.
  write_file(anchor / ".jiv" / "plans" / "a.md", "kept\n");
  for (const auto& c : cases) {
    // The id is a dotted key because a [project] header would pull the following `plans_dir` line
    // into that table.
    write_file(anchor / ".jiv" / "config.toml", "project.id = \"checkout\"\n" + c.config);
    EXPECT_EQ(plans_content_dir(anchor), c.want) << c.config;
  }
  EXPECT_TRUE(fs::exists(anchor / ".jiv" / "plans" / "a.md")) << "nothing was moved";
  // The last case's {bogus} setting is still in the file, which is what makes the command fail
  // here.
  auto unresolved = plan_dir({anchor.string()});
  EXPECT_EQ(unresolved.code, 1);
  EXPECT_EQ(unresolved.out, "");
  EXPECT_EQ(unresolved.err, "error: could not resolve the plans dir for " + anchor.string() + "\n");

  // `plans_dir` still holds {bogus}, so a resolved path shows that this setting is consulted
  // first.
  write_file(anchor / ".claude" / "settings.json", R"({"plansDirectory": "claude-plans"})");
  EXPECT_EQ(plans_content_dir(anchor), anchor / "claude-plans");
  write_file(anchor / ".claude" / "settings.local.json", R"({"plansDirectory": ""})");
  EXPECT_EQ(plans_content_dir(anchor), anchor / "claude-plans") << "an empty value is skipped";
}

struct PlanPath : PlansDir {
  Ran path(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run_plan_path(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
  }
  // The template lands inside a quoted TOML string, so a quote or backslash in it would need
  // escaping.
  void filename_template(const std::string& tmpl) {
    write_file(anchor / ".jiv" / "config.toml", "plans_filename = \"" + tmpl + "\"\n");
  }
};

TEST_F(PlanPath, NamesFromTheTemplateAndTheNodeCheck) {
  struct Case {
    std::string tmpl;  // empty for the default
    std::vector<std::string> args;
    int code;
    std::string out_or_err;
  };
  const std::string a = anchor.string();
  // Exit code 1 means a template or node failure, 2 a usage error. "{node}.md" gives "t-12cd.md",
  // which has nothing before the prefix, so the id cannot be read back; its accepted twin differs
  // in both the capital hex and --name-only. With no slug or node, "--{slug}--{node}-.md" expands
  // to "-----.md" and the dashes are dropped, leaving ".md". A repeated --slug takes the last
  // value, 86400 seconds is the second of January 1970, and a flag lacking its value is reported
  // as unknown.
  const std::vector<Case> cases = {
      {"", {"--slug", "fix-login", "--now", "0", "--name-only", a}, 0, "19700101-fix-login.md"},
      {"", {"--slug", "x", "--node", "t-12cd", "--now", "0", "--name-only", a}, 0, "19700101-x-t-12cd.md"},
      {"{node}.md", {"--slug", "x", "--node", "t-12cd", "--now", "0", a}, 1,
       "error: plan filename \"t-12cd.md\" names no node id, but requested node \"t-12cd\""},
      {"{node}.md", {"--slug", "x", "--node", "t-12CD", "--now", "0", "--name-only", a}, 0, "t-12CD.md"},
      {"%Q-%Y-{slug}.md", {"--slug", "s", "--now", "0", "--name-only", a}, 0, "%Q-1970-s.md"},
      {"--{slug}--{node}-.md", {"--slug", "", "--now", "-86400", "--name-only", a}, 0, ".md"},
      {"{{x}}-{slug}}.md", {"--slug", "s", "--now", "0", "--name-only", a}, 0, "{x}-s}.md"},
      {"{other}.md", {"--slug", "s", a}, 1, "error: unknown placeholder {other} in template"},
      {"{slug.md", {"--slug", "s", a}, 1, "error: unterminated {{ in template"},
      {"%Y%", {"--slug", "s", a}, 1, "error: plans_filename \"%Y%\" cannot be formatted as a date"},
      {"", {"--slug", "s", "--now", "12a", a}, 2, "error: --now wants epoch seconds, got 12a"},
      {"", {"--slug", "s", "--now", "-", a}, 2, "error: --now wants epoch seconds, got -"},
      {"", {"--slug", "s", "--now", "", a}, 2, "error: --now wants epoch seconds, got "},
      {"", {a, "--slug"}, 2, "error: unknown flag --slug"},
      {"", {"--slug", "s", "--bogus", a}, 2, "error: unknown flag --bogus"},
      {"", {"--node", "t-12cd", a}, 2,
       "usage: jiv-agents state plan-path --slug <slug> [--node <id>] [--name-only] [--now <epoch>] [cwd]"},
      {"", {"--slug", "s", "--slug", "last", "--now", "86400", "--name-only", a, "/second/ignored"}, 0,
       "19700102-last.md"},
  };
  for (const auto& c : cases) {
    // The default template applies when the file is gone, so the previous case's file must go; for
    // the first case there is none and fs::remove merely returns false.
    if (c.tmpl.empty())
      fs::remove(anchor / ".jiv" / "config.toml");
    else
      filename_template(c.tmpl);
    auto r = path(c.args);
    EXPECT_EQ(r.code, c.code) << c.tmpl << " " << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.out, c.out_or_err + "\n") << c.tmpl;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.out_or_err + "\n") << c.tmpl;
    }
  }
  fs::remove(anchor / ".jiv" / "config.toml");
  auto full = path({"--slug", "s", "--now", "0", a});
  EXPECT_EQ(full.out, (space_plans() / "19700101-s.md").string() + "\n");
  EXPECT_FALSE(fs::exists(space_plans())) << "nothing is created";

  filename_template("x");
  write_file(anchor / ".jiv" / "config.toml", "plans_dir = \"{nope}\"\n");
  auto unresolved = path({"--slug", "s", a});
  EXPECT_EQ(unresolved.code, 1);
  EXPECT_EQ(unresolved.err, "error: plans dir unresolved\n");
}

TEST(PlanFilenameNodeId, ReadsTheNodeBackOnlyInItsShape) {
  struct Case {
    const char* name;
    const char* prefix;
    std::optional<std::string> want;
  };
  // The prefix may be given with or without its dash. Four hex digits pass while three and nine
  // fail, and capitals fail in the hex as in the prefix. A nine-letter prefix is refused even
  // though the name matches it.
  const std::vector<Case> cases = {
      {"20250301-fix-login-t-12cd.md", "t", "t-12cd"},
      {"20250301-fix-login-t-12cd.md#group-2", "t-", "t-12cd"},
      {"t-12cd.md", "t", std::nullopt},
      {"x-ab-12cd.md", "t", std::nullopt},
      {"x-t-12CD.md", "t", std::nullopt},
      {"x-t-123.md", "t", std::nullopt},
      {"x-t-123456789.md", "t", std::nullopt},
      {"x-t-12cd.txt", "t", std::nullopt},
      {"x-T-12cd.md", "T", std::nullopt},
      {"x-abcdefghi-12cd.md", "abcdefghi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_filename_node_id(c.name, c.prefix), c.want) << c.name;
}

TEST(PlansCopy, ALinkIsCopiedAsALinkNeverThroughIt) {
  write_file(tree() / "outside" / "secret", "not a plan\n");
  write_file(tree() / "src" / "a.md", "a\n");
  write_file(tree() / "src" / "deep" / "b.md", "b\n");
  // Both kinds of link point outside the source tree; following either would bring "secret" into
  // the copy.
  fs::create_symlink(tree() / "outside" / "secret", tree() / "src" / "link.md");
  fs::create_directory_symlink(tree() / "outside", tree() / "src" / "dirlink");
  auto copied = copy_dir_recursive(tree() / "src", tree() / "dst");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(testing::read_file(tree() / "dst" / "deep" / "b.md"), "b\n");
  EXPECT_TRUE(fs::is_symlink(tree() / "dst" / "link.md"));
  EXPECT_EQ(fs::read_symlink(tree() / "dst" / "link.md"), tree() / "outside" / "secret");
  EXPECT_TRUE(fs::is_symlink(tree() / "dst" / "dirlink"));
  EXPECT_FALSE(copy_dir_recursive(tree() / "missing", tree() / "dst2"));
}

}  // namespace
}  // namespace jiv::plans_path
