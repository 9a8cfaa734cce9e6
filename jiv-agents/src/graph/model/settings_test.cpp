/*
 * Checks the settings lookups against real files in a temporary tree, with the environment under
 * the fixture's control. The fixture moves into an empty repo, points HOME at a sibling directory
 * and clears the overriding variables; tests then write files or set variables step by step and
 * query again. Since each query reads everything afresh, one test can watch the answer change as
 * sources of higher or lower rank appear.
 */
#include "graph/model/settings.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace jiv::backlog::settings {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Each test runs in <tree>/repo with HOME at <tree>/home and no JIV_STATE_DIR.
class Settings : public ::testing::Test {
 protected:
  // The working directory is saved before it changes, and variables go through set() so that
  // TearDown can undo them.
  void SetUp() override {
    old_cwd = fs::current_path();
    home = tree() / "home";
    repo = tree() / "repo";
    fs::create_directories(home);
    fs::create_directories(repo);
    fs::current_path(repo);
    set("HOME", home.string());
    // Clearing these keeps values from the developer's shell out of the candidate list.
    for (auto v : {"JIV_STATE_DIR", "JIV_CONFIG", "JIV_GLOBAL_SETTINGS_PATH", "JIV_CONFIG_SEARCH_ROOT"})
      set(v, std::nullopt);
  }
  // A saved nullopt means the variable was unset before the test, so it is removed instead of
  // being set to an empty string.
  void TearDown() override {
    fs::current_path(old_cwd);
    for (auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  void set(const std::string& k, std::optional<std::string> v) {
    // Only the first change to a variable records its old value. HOME, for instance, is set in
    // SetUp and again in a test, yet the value from before SetUp is the one restored.
    if (!saved.count(k)) {
      saved[k] = jiv::env::var(k.c_str());
    }
    v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  fs::path project(const char* name = "config.toml") { return repo / ".jiv" / name; }
  fs::path global(const char* name = "config.toml") { return home / ".jiv" / name; }

  fs::path old_cwd, home, repo;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(Settings, DefaultsWithoutFiles) {
  EXPECT_EQ(state_dir(), home / ".jiv");
  EXPECT_EQ(graph_path(), home / ".jiv" / "db" / "graph.json");
  EXPECT_EQ(node_id_prefix(), "ab-");
  EXPECT_EQ(node_id_hex_width(), 8u);
  auto [allowed, registry] = dispatch_verbs_from_config();
  EXPECT_EQ(allowed, (std::vector<std::string>{"/target", "/think", "/blueprint"}));
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(candidates(),
            (std::vector<fs::path>{project(), project("settings.yaml"), global(), global("settings.yaml")}));
  set("HOME", std::nullopt);
  EXPECT_FALSE(state_dir());
  // Without HOME the two global files drop out and the two project files remain.
  EXPECT_EQ(candidates().size(), 2u);
}

TEST_F(Settings, StateDirSources) {
  write_file(global(), "state_dir = \"~/from-global\"\n");
  EXPECT_EQ(state_dir(), home / "from-global");
  // A repository's own file cannot move the state (a cloned repository must not redirect graph.db).
  write_file(project(), "state_dir = \"/tmp/evil\"\n");
  EXPECT_EQ(state_dir(), home / "from-global");
  write_file(tree() / "cfg" / "other.toml", "state_dir = \"/srv/named\"\n");
  write_file(tree() / "cfg" / "config.toml", "state_dir = \"/srv/sibling\"\nbackend.x = 1\n");
  set("JIV_CONFIG", (tree() / "cfg" / "other.toml").string());
  // The named file beats its sibling config.toml here, although candidates() lists the sibling
  // first.
  EXPECT_EQ(state_dir(), fs::path("/srv/named"));
  set("JIV_STATE_DIR", "~/x");
  // The environment variable outranks every file, and its "~/" is expanded too.
  EXPECT_EQ(state_dir(), home / "x");
  set("JIV_STATE_DIR", "");
  // An empty JIV_STATE_DIR counts as unset, so the answer returns to the JIV_CONFIG file.
  EXPECT_EQ(state_dir(), fs::path("/srv/named"));
}

TEST_F(Settings, PrefixPrecedence) {
  write_file(project(), "[backlog]\nid_prefix = \"\"\n");
  write_file(tree() / "cfg" / "config.toml", "[backlog]\nid_prefix = \"dir-\"\n");
  // This file is listed after config.toml in the same directory, so its "named-" is never the
  // answer.
  write_file(tree() / "cfg" / "other.toml", "[backlog]\nid_prefix = \"named-\"\n");
  write_file(global(), "[backlog]\nid_prefix = \"glob-\"\n");
  EXPECT_EQ(node_id_prefix(), "glob-");  // the empty project prefix falls through
  set("JIV_CONFIG", (tree() / "cfg" / "other.toml").string());
  EXPECT_EQ(node_id_prefix(), "dir-");  // the directory's files come before the named file
  write_file(project(), "[backlog]\nid_prefix = \"proj\"\n");
  EXPECT_EQ(node_id_prefix(), "proj");
}

TEST_F(Settings, HexWidthStaysInTheAcceptedRange) {
  struct Case {
    const char* value;
    std::uint64_t want;
  };
  // The project value is under test and the global file holds 6. As 6 is not the default of 8,
  // getting it shows that the project value was skipped and the next file used; 4 and 8 are the
  // inclusive ends of the range.
  const Case cases[] = {{"-3", 6}, {"\"6\"", 6}, {"0", 6}, {"12", 6}, {"4.0", 6}, {"4", 4}, {"8", 8}, {"5", 5}};
  write_file(global(), "[backlog]\nid_hex_width = 6\n");
  for (const auto& c : cases) {
    write_file(project(), std::string("[backlog]\nid_hex_width = ") + c.value + "\n");
    EXPECT_EQ(node_id_hex_width(), c.want) << c.value;
  }
}

TEST_F(Settings, DispatchVerbsSkipAbsentFiles) {
  write_file(global(),
             "[dispatch]\nallowed_verbs = [\"/only\"]\n[dispatch.verb_registry.zed]\n[dispatch.verb_registry.alpha]\n");
  // No project file exists, so the global file decides.
  auto [allowed, registry] = dispatch_verbs_from_config();
  EXPECT_EQ(allowed, std::vector<std::string>{"/only"});
  EXPECT_EQ(registry, (std::vector<std::string>{"alpha", "zed"}));  // TOML tables read in key order
  write_file(project(), "[dispatch]\nallowed_verbs = []\n");
  // An empty list in the project file is a real answer: neither the defaults nor the global
  // "/only" come back.
  EXPECT_TRUE(dispatch_verbs_from_config().first.empty());
  write_file(project(), "title = 1\n");
  // The project file exists but says nothing on dispatch, so the built-in verbs apply and the
  // global file is still not read.
  EXPECT_EQ(dispatch_verbs_from_config().first, (std::vector<std::string>{"/target", "/think", "/blueprint"}));
}

TEST_F(Settings, FileFormats) {
  write_file(tree() / "a" / "settings.toml", "x = 1\n");
  write_file(tree() / "a" / "settings.yaml", "x: 1\ny: [a, 'b', 2.5, true, ~]\nz: \"3\"\n");
  // JSON has no branch of its own; any extension other than ".toml", or none at all, goes to the
  // YAML reader.
  write_file(tree() / "a" / "settings.json", "{\"x\": 1, \"b\": null}");
  write_file(tree() / "a" / "plain", "x: yes-text\n");
  write_file(tree() / "a" / "bad.toml", "x = = 1\n");
  write_file(tree() / "a" / "bad.yaml", "x: [1\n");
  // A lone 0xE9 byte is not valid UTF-8, so the file reads as empty, unlike the two bad files
  // above, which read as null.
  write_file(tree() / "a" / "latin1.yaml", "x: \xe9\n");
  EXPECT_EQ(read_flat(tree() / "a" / "settings.toml").dump(), R"({"x":1})");
  EXPECT_EQ(read_flat(tree() / "a" / "settings.yaml").dump(), R"({"x":1,"y":["a","b",2.5,true,null],"z":"3"})");
  // Keys come out in file order, "x" before "b", not sorted.
  EXPECT_EQ(read_flat(tree() / "a" / "settings.json").dump(), R"({"x":1,"b":null})");
  EXPECT_EQ(read_flat(tree() / "a" / "plain").dump(), R"({"x":"yes-text"})");
  EXPECT_TRUE(read_flat(tree() / "a" / "bad.toml").is_null());
  EXPECT_TRUE(read_flat(tree() / "a" / "bad.yaml").is_null());
  EXPECT_EQ(read_flat(tree() / "a" / "latin1.yaml").dump(), "{}");
  EXPECT_EQ(read_flat(tree() / "a" / "missing.toml").dump(), "{}");
  // A repository's settings file whose aliases would expand without bound is malformed.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one below ten times: l0 holds 10 scalars, l1 stands for 100, and l6 for
  // 10 million, from roughly 400 bytes of text. The size cap can't catch that, so the limit on
  // nodes built must.
  for (int i = 1; i < 7; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  write_file(tree() / "a" / "bomb.yaml", bomb);
  EXPECT_TRUE(read_flat(tree() / "a" / "bomb.yaml").is_null());
  // None of the four candidates exists, yet each still contributes an entry, so positions match
  // candidates().
  EXPECT_EQ(config_candidates().size(), 4u);
}

TEST_F(Settings, SearchCeilingDropsFiles) {
  set("JIV_CONFIG_SEARCH_ROOT", (tree() / "elsewhere").string());
  // Both repo and home lie outside this search root, so neither pair of files is listed.
  EXPECT_TRUE(candidates().empty());
  set("JIV_CONFIG_SEARCH_ROOT", home.string());
  // With home as the root, its own files qualify while the sibling repo's do not.
  EXPECT_EQ(candidates(), (std::vector<fs::path>{global(), global("settings.yaml")}));
  set("JIV_GLOBAL_SETTINGS_PATH", "/etc/jiv.yaml");
  // The explicit global path is kept though it lies outside the search root, and it replaces the
  // default pair.
  EXPECT_EQ(candidates(), std::vector<fs::path>{"/etc/jiv.yaml"});
}

TEST_F(Settings, ProjectRoot) {
  write_file(project(),
             "[work.projects.api]\npath = \"/p/projects-api\"\n"
             "[[work.workspaces.main.projects]]\nname = \"api\"\npath = \"~/ws-api\"\n"
             "[[work.workspaces.main.projects]]\nname = \"nopath\"\n");
  write_file(global(), "[work.projects.web]\npath = \"/p/web\"\n[work.projects.api]\npath = \"/p/global-api\"\n");
  // "api" is defined three times; the workspace entry wins over the projects table of the same
  // file, and both win over the global file.
  EXPECT_EQ(project_root("api"), (home / "ws-api").string());
  // The project file has no "web", so the search reaches the global one.
  EXPECT_EQ(project_root("web"), "/p/web");
  // The name matches, but an entry without a path gives no root.
  EXPECT_FALSE(project_root("nopath"));
  EXPECT_FALSE(project_root(""));
  EXPECT_FALSE(project_root("API"));
}

TEST_F(Settings, TrackerBackendIsTheValueAsSetUnlessBlankOrNotText) {
  struct Case {
    std::optional<std::string> value;
    std::string backend;
  };
  // SetUp does not clear this variable, so each case, the unset one included, sets its own state
  // through set(), which also has it restored afterwards.
  for (const Case& c : std::vector<Case>{{std::nullopt, "graph"},
                                         {"", "graph"},
                                         {" \t\n", "graph"},
                                         {"\xc2\xa0", "graph"},  // a no-break space is blank too
                                         {"linear", "linear"},
                                         {" linear ", " linear "},  // untrimmed
                                         {" graph", " graph"},
                                         {"Graph", "Graph"},
                                         {"gr\xffph", "graph"},  // not text
                                         {"graph", "graph"}}) {
    set("JIV_TRACKER_BACKEND", c.value);
    EXPECT_EQ(tracker_backend(), c.backend) << c.value.value_or("(unset)");
  }
}

// Runs outside the fixture, against the HOME of the calling process, and so requires that one is
// set.
TEST(ExpandHome, Forms) {
  auto home = jiv::env::var("HOME");
  ASSERT_TRUE(home);
  EXPECT_EQ(expand_home("~/a/b"), fs::path(*home) / "a/b");
  EXPECT_EQ(expand_home("~"), fs::path("~"));
  EXPECT_EQ(expand_home("~x/y"), fs::path("~x/y"));
  EXPECT_EQ(expand_home(""), fs::path());
}

}  // namespace
}  // namespace jiv::backlog::settings
