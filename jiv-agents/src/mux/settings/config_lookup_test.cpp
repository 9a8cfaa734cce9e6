/*
 * Checks which file supplies a setting and what the typed readers make of its text. The tests work
 * on a small tree with a main checkout, a linked worktree and a global file, rewriting the files
 * between checks; this works because each lookup reads them again. Most tests first clear the
 * variables that redirect the search, then set single ones in inner blocks. Several readers
 * default to true, so a check that expects true may rest on the default and not on a file.
 */
#include "mux/settings/config_lookup.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::mux_config {
namespace {

namespace t = jiv::testing;

// A repository with a project file, a worktree of it and a global file.
struct Tree {
  fs::path main = t::tree() / "src" / "app";
  fs::path wt = t::tree() / "wt" / "feature";
  fs::path global = t::tree() / "global" / "config.toml";
  // The main checkout gets a .git directory and the worktree a .git file pointing into it, the two
  // forms the root search must tell apart. No config file is written yet, so each test adds the
  // ones it needs.
  Tree() {
    fs::create_directories(main / ".git" / "worktrees" / "feature");
    fs::create_directories(wt / "sub");
    t::write_file(wt / ".git", "gitdir: " + (main / ".git" / "worktrees" / "feature").string() + "\n");
  }
  void project(const fs::path& root, const std::string& text) { t::write_file(root / ".jiv" / "config.toml", text); }
};

// The caller must keep the returned object in a variable for the length of the test, since the
// settings last only as long as it does.
t::EnvScope clean_env(const fs::path& global) {
  return t::EnvScope({{"JIV_CONFIG", std::nullopt},
                      {"JIV_REPO_ROOT", std::nullopt},
                      {"JIV_NO_CANONICAL_CONFIG", std::nullopt},
                      {"JIV_GLOBAL_SETTINGS_PATH", global.string()}});
}

TEST(MuxConfig, FileOrderFirstFileWins) {
  Tree tr;
  auto env = clean_env(tr.global);
  // Only the main checkout sets it: found from inside the worktree.
  tr.project(tr.main, "[mux]\nhover_focus = false\n");
  t::write_file(tr.global, "[mux]\nhover_focus = true\nstatus_row = false\n");
  // The search starts in sub, climbs to the worktree for the first root and follows its .git file
  // to the second.
  EXPECT_EQ(config_roots(tr.wt / "sub"), (std::vector<fs::path>{tr.wt, tr.main}));
  // The main checkout's false comes before the global true.
  EXPECT_FALSE(hover_focus_enabled(tr.wt / "sub"));
  EXPECT_FALSE(status_row_enabled(tr.wt));  // from the global file
  // The worktree's own file comes first.
  tr.project(tr.wt, "[mux]\nhover_focus = \"yes\"\n");
  // The string "yes" is as good as a bare true, and it hides the main checkout's false.
  EXPECT_TRUE(hover_focus_enabled(tr.wt));
  // A project file that is not TOML is passed over.
  tr.project(tr.wt, "[mux\n");
  // With the worktree's file unreadable as TOML, the answer is the main checkout's false again.
  EXPECT_FALSE(hover_focus_enabled(tr.wt));
  {
    t::EnvScope off("JIV_NO_CANONICAL_CONFIG", "1");
    EXPECT_EQ(config_roots(tr.wt).size(), 1u);
    EXPECT_TRUE(hover_focus_enabled(tr.wt));  // the global true
  }
  {
    t::EnvScope not_off("JIV_NO_CANONICAL_CONFIG", "true");
    EXPECT_EQ(config_roots(tr.wt).size(), 2u);
  }
  // A pinned file is the only one, even when it lacks the key.
  t::write_file(t::tree() / "pinned.toml", "[mux]\n");
  {
    t::EnvScope pin("JIV_CONFIG", (t::tree() / "pinned.toml").string());
    // True is the default here: the main checkout still says false, but it is not read.
    EXPECT_TRUE(hover_focus_enabled(tr.wt));
    EXPECT_TRUE(status_row_enabled(tr.wt));  // the global false is not read
  }
  {
    // An empty variable counts as unset, so the usual order applies and the global false is found.
    t::EnvScope empty_pin("JIV_CONFIG", "");
    EXPECT_FALSE(status_row_enabled(tr.wt));
  }
  // A directory with no .git above it is its own root.
  fs::path lone = t::tree() / "lone";
  fs::create_directories(lone);
  EXPECT_EQ(repo_root_from(lone), lone);
}

// The variable decides by the file name alone, since none of these paths is created. An unset or
// empty variable leads to the file below HOME, but the .json path gives nothing although HOME is
// set.
TEST(MuxConfig, GlobalFileNaming) {
  struct Case {
    std::optional<std::string> var;
    std::optional<fs::path> want;
  };
  std::string home = t::tree() / "home";
  t::EnvScope h("HOME", home);
  for (const Case& c : std::vector<Case>{{"/x/settings.yaml", fs::path("/x/config.toml")},
                                         {"/x/other.toml", fs::path("/x/other.toml")},
                                         {"/x/conf.json", std::nullopt},
                                         {std::nullopt, fs::path(home) / ".jiv" / "config.toml"},
                                         {"", fs::path(home) / ".jiv" / "config.toml"}}) {
    t::EnvScope g("JIV_GLOBAL_SETTINGS_PATH", c.var);
    EXPECT_EQ(global_config_toml(), c.want) << c.var.value_or("(unset)");
  }
}

TEST(MuxConfig, ValuesAndTypedReadersWithDefaults) {
  Tree tr;
  auto env = clean_env(tr.global);
  struct Case {
    std::string toml;
    std::function<void(const fs::path&)> check;
  };
  // Numbers are judged by their text form. The float 2.0 becomes "2" and gives 120 seconds, while
  // "2.5" and "-1" contain characters that are not digits and give the default of 600. Each case
  // has one project file and no global one, so whatever it leaves out takes its default.
  std::vector<Case> cases = {
      {"[mux]\nstatus_row = \"False\"\n", [](auto& d) { EXPECT_FALSE(status_row_enabled(d)); }},
      {"[mux]\nstatus_row = \" false\"\n", [](auto& d) { EXPECT_TRUE(status_row_enabled(d)); }},
      {"[mux]\nattach_digest_threshold_min = 2.0\n", [](auto& d) { EXPECT_EQ(threshold_secs(d), 120u); }},
      {"[mux]\nattach_digest_threshold_min = 2.5\n", [](auto& d) { EXPECT_EQ(threshold_secs(d), 600u); }},
      {"[mux]\nattach_digest_threshold_min = -1\n", [](auto& d) { EXPECT_EQ(threshold_secs(d), 600u); }},
      {"[mux]\nattach_digest_threshold_min = \"10m\"\n", [](auto& d) { EXPECT_EQ(threshold_secs(d), 600u); }},
      {"[mux]\nattach_digest_threshold_min = 0\n", [](auto& d) { EXPECT_EQ(threshold_secs(d), 0u); }},
      {"[resource_meter]\nrefresh_seconds = 0\n", [](auto& d) { EXPECT_EQ(resource_meter_refresh_secs(d), 1u); }},
      {"[resource_meter]\nrefresh_seconds = \"+7\"\nenabled = \"on\"\n", [](auto& d) {
         EXPECT_EQ(resource_meter_refresh_secs(d), 7u);
         EXPECT_TRUE(resource_meter_enabled(d));
       }},
      {"[mux]\ncard_graph = \"Context\"\nload_readout = \" detailed \"\n", [](auto& d) {
         // The capital letter makes this an unknown value, so the default graph is used.
         EXPECT_EQ(card_graph(d), CardGraph::Activity);
         // This setting is trimmed before it is compared, unlike the boolean forms.
         EXPECT_TRUE(load_readout_detailed(d));
       }},
      {"[split]\nopens = \"portal\"\n", [](auto& d) { EXPECT_EQ(split_opens(d), SplitOpens::Portal); }},
      {"[mux.restore]\nhold_workers = \"no\"\n", [](auto& d) { EXPECT_EQ(mux_restore_policy(d), RestorePolicy::Idle); }},
      {"[mux.restore]\npolicy = \"Resume\"\n", [](auto& d) {
         std::vector<std::string> said;
         // A policy is matched with its case, so "Resume" is reported and replaced by Hold, the
         // cautious choice, through the given function and not on stderr.
         EXPECT_EQ(mux_restore_policy(d, [&](const std::string& s) { said.push_back(s); }), RestorePolicy::Hold);
         EXPECT_EQ(said, (std::vector<std::string>{"jiv mux: mux.restore.policy \"Resume\" is not hold|idle|resume; using hold"}));
       }},
      {"[mux]\n\"theme.brand\" = \"#010203\"\n[mux.theme]\nneeds_you = \"red\"\n", [](auto& d) {
         EXPECT_EQ(mux_setting(d, "mux", "theme.brand"), "#010203");
         // The dot is part of the key, so needs_you inside the table mux.theme is out of reach of
         // a two-part lookup.
         EXPECT_EQ(mux_setting(d, "mux", "theme.needs_you"), std::nullopt);
       }},
      {"state_dir = \"/top\"\n[config]\nstate_dir = \"/inner\"\n",
       [](auto& d) { EXPECT_EQ(read_top_file(d / ".jiv" / "config.toml", "state_dir"), "/inner"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // The cases overwrite one and the same file, so no setting is left over from the case before.
    tr.project(tr.main, c.toml);
    c.check(tr.main);
  }
  // The text forms.
  auto doc = agents_config::parse_document("a = 10\nb = 2.0\nc = 0.5\nd = true\ne = [1]\nf = -3\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(scalar(*doc->get("a")), "10");
  EXPECT_EQ(scalar(*doc->get("b")), "2");
  EXPECT_EQ(scalar(*doc->get("c")), "0.5");
  EXPECT_EQ(scalar(*doc->get("d")), "true");
  EXPECT_EQ(scalar(*doc->get("e")), std::nullopt);
  EXPECT_EQ(scalar(*doc->get("f")), "-3");
  // The path is worked out without looking for the file, which this test never creates.
  EXPECT_EQ(keys_file_path(tr.wt / "sub"), tr.wt / ".jiv" / "config.toml");
}

// The two Obsidian keys are looked up separately, so one result may combine two files: enabled
// comes from the worktree here, vault from the global file.
TEST(MuxConfig, ObsidianAndKeyMapSources) {
  Tree tr;
  auto env = clean_env(tr.global);
  tr.project(tr.wt, "[obsidian]\nenabled = \"Yes\"\n");
  t::write_file(tr.global, "[obsidian]\nvault = \"  /notes  \"\nenabled = false\n");
  ObsidianCfg o = ObsidianCfg::read(tr.wt);
  EXPECT_TRUE(o.enabled);  // from the worktree's file
  EXPECT_EQ(o.vault, "/notes");  // from the global one
  // The letter "y" alone is not among the accepted forms, and an unknown form means false.
  tr.project(tr.wt, "[obsidian]\nenabled = \"y\"\n");
  EXPECT_FALSE(ObsidianCfg::read(tr.wt).enabled);

  // This is the reverse of the order in which single settings are searched: the worktree's file
  // comes last so that its bindings can replace the others.
  EXPECT_EQ(mux_keys_table(tr.global, config_roots(tr.wt)),
            (std::vector<fs::path>{tr.global, tr.main / ".jiv" / "config.toml", tr.wt / ".jiv" / "config.toml"}));
  {
    t::EnvScope pin("JIV_CONFIG", "/pinned.toml");
    EXPECT_EQ(mux_keys_table(tr.global, config_roots(tr.wt)), std::vector<fs::path>{"/pinned.toml"});
  }
  std::vector<std::string> warnings;
  auto pairs = keys_from_toml("[mux.keys]\nsplit = \"C-b %\"\nzoom = 5\n", warnings);
  // A bad member costs only itself: split is kept while zoom is reported.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"split", "C-b %"}}));
  EXPECT_EQ(warnings, std::vector<std::string>{"config.mux.keys.zoom: needs a quoted key, not 5"});
  EXPECT_TRUE(keys_from_toml("[mux]\nkeys = 3\n", warnings).empty());
  // A keys entry that is no table is passed over silently, so the one warning from before is still
  // the only one.
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace jiv::mux_config
