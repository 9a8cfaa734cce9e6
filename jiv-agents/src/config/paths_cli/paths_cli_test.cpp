/*
 * Checks configured path values in three stages: the text helpers, then directories looked up from
 * settings files, then template expansion. The lookup tests write real files under the test tree
 * and set environment variables through EnvScope, so the C++ block a call sits in decides which
 * variables it sees. Files are rewritten in place between calls, so an expectation depends on the
 * writes above it and the statements cannot be reordered freely.
 */
#include "config/paths_cli/paths_cli.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "plans/plans_path/plans_path.h"

namespace fs = std::filesystem;
using namespace jiv::paths_cli;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {
std::string home() { return jiv::env::var("HOME").value_or(""); }
}  // namespace

TEST(PathsCli, TemplatesGlobsAndHomeForms) {
  for (const char* yes : {"{x}", "a/{name}/b"}) EXPECT_TRUE(has_template(yes)) << yes;
  // "{}" names nothing, "{{x}}" is an escaped literal, and "{open" never closes, so none of them
  // counts as a placeholder.
  for (const char* no : {"{}", "{{x}}", "x}", "plain", "{open"}) EXPECT_FALSE(has_template(no)) << no;
  EXPECT_EQ(home_relative("~/x//"), "$HOME/x");
  EXPECT_EQ(home_relative("~"), "$HOME");
  // Only a bare "~" or a "~/" prefix is rewritten; a tilde followed by a name stays as it is.
  EXPECT_EQ(home_relative("~other"), "~other");
  EXPECT_EQ(*resolve_override("~/x//"), "$HOME/x");
  EXPECT_EQ(*resolve_override("~"), "$HOME");
  EXPECT_EQ(resolve_override("/a/*.json").error(),
            "paths override contains glob character(s); glob characters are not allowed in path values");
  EXPECT_EQ(*resolve_override("/abs/x/"), "/abs/x");
  auto broken = resolve_override("/x/{nope}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "path template in \"/x/{nope}\": unknown placeholder {nope} in template");
}

TEST(PathsCli, PlansDirectoryFromYamlOrToml) {
  fs::path cwd = tree() / "w";
  fs::create_directories(cwd);
  EnvScope repo("JIV_REPO_ROOT", (tree() / "repo").string());
  // With nothing configured, the default is joined to JIV_REPO_ROOT, not to cwd.
  EXPECT_EQ(plans_dir_for(cwd), tree() / "repo" / ".jiv/plans");
  write_file(tree() / "settings.yaml", "plans_dir: plans\n");
  {
    EnvScope cfg("JIV_CONFIG", (tree() / "settings.yaml").string());
    EXPECT_EQ(plans_dir_for(cwd), tree() / "repo" / "plans");
    // The key is also found one level down, under "config", and the edit shows at once because the
    // next call reads the file again.
    write_file(tree() / "settings.yaml", "config:\n  plans_dir: under\n");
    EXPECT_EQ(plans_dir_for(cwd), tree() / "repo" / "under");
  }
  write_file(tree() / "settings.yml.bak", "plans_dir: bak\n");
  // This value must not appear below: a file named by JIV_CONFIG replaces the config.toml files
  // instead of being layered over them.
  write_file(cwd / ".jiv/config.toml", "plans_dir = \"toml\"\n");
  {
    EnvScope cfg("JIV_CONFIG", (tree() / "settings.yml.bak").string());
    // Not YAML by its extension: it is read as the one TOML file, holds no TOML
    // value, and the default answers.
    EXPECT_EQ(plans_dir_for(cwd), tree() / "repo" / ".jiv/plans");
  }
  // A template gives no directory, while a value starting with "$" is kept unexpanded and is not
  // joined to the repository root.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"{repo}/plans", std::nullopt},
      {"$VAR/plans", fs::path("$VAR/plans")},
      {"/abs/plans", fs::path("/abs/plans")},
  };
  for (const auto& [v, want] : cases) {
    write_file(cwd / ".jiv/config.toml", "plans_dir = \"" + v + "\"\n");
    EXPECT_EQ(plans_dir_for(cwd), want) << v;
  }
  EnvScope empty("JIV_REPO_ROOT", "");
  // The last table row left "/abs/plans" in this file, which would otherwise answer in place of
  // the default.
  fs::remove(cwd / ".jiv/config.toml");
  EXPECT_EQ(plans_dir_for(cwd), fs::path(".jiv/plans"));
}

TEST(PathsCli, StateDirectoryAndGlobalEvents) {
  fs::path cwd = tree() / "s";
  fs::create_directories(cwd);
  {
    // Here "~" becomes the real home directory, not the text "$HOME" that resolve_override gives.
    EnvScope state("JIV_STATE_DIR", "~/alt");
    EXPECT_EQ(*state_dir_resolved(cwd), fs::path(home()) / "alt");
    write_file(cwd / ".jiv/config.toml", "[paths]\nledger_json = \"/data/ledger.json\"\n");
    EXPECT_EQ(global_events_json(cwd), fs::path(home()) / "alt" / "events.jsonl");
  }
  EnvScope no_state("JIV_STATE_DIR", std::nullopt);
  // With no state directory set, the journal sits beside the ledger: /data/ledger.json leads to
  // /data/events.jsonl.
  EXPECT_EQ(global_events_json(cwd), fs::path("/data/events.jsonl"));
  write_file(cwd / ".jiv/config.toml", "state_dir = \"/st\"\n[paths]\nledger_json = \"~/ledger.json\"\n");
  EXPECT_EQ(global_events_json(cwd), fs::path("/st/events.jsonl"));
  write_file(cwd / ".jiv/config.toml", "state_dir = \"/st/{nope}\"\n");
  EXPECT_FALSE(state_dir_resolved(cwd));
}

TEST(PlansPath, TemplatePasses) {
  EnvScope v("JIV_TPL_X", "val");
  EnvScope project("JIV_CONFIG", std::nullopt);
  fs::path root = tree() / "proj";
  write_file(root / ".jiv/config.toml", "[project]\nid = \"pinned\"\n");
  // Covers both variable spellings, the pinned project id, doubled braces that turn into single
  // ones, and a lone final "$" that stays.
  auto r = jiv::plans_path::resolve_template("/a/$JIV_TPL_X/${JIV_TPL_X}/{project}/{{lit}}/$", root);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, fs::path("/a/val/val/pinned/{lit}/$"));
  EXPECT_EQ(jiv::plans_path::resolve_template("x/{vault}", root).error().text,
            "path template in \"x/{vault}\": path template uses {vault} but obsidian.enabled is false");
  EXPECT_EQ(jiv::plans_path::resolve_template("{open", root).error().text,
            "path template in \"{open\": unterminated {{ in template");
  auto rel = jiv::plans_path::resolve_template("rel", root);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, jiv::paths::resolve_loose(root / "rel"));
}
