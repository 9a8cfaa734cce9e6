/*
 * Checks the render target rules from single rows up to the full configured list, along with path
 * resolution, the shadowing warning and the file writer. Everything runs inside the test process:
 * settings files are written under the test's tree, an environment variable or the home directory
 * leads the loader to them, and warnings are read back from captured stderr. Settings and
 * environment must therefore be in place before the function under test is called. Many
 * expectations compare complete warning lines, so a change of wording in the code has to be
 * repeated here.
 */
#include "backlog/projections/targets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/projections/graph_md.h"
#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "graph/model/settings.h"

namespace jiv::backlog::projections {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// Folds both outcomes into one string, path|scope|projection or "error: " and the message, so that
// a single table can hold accepted and refused rows.
std::string parsed_or_error(const Json& row) {
  auto r = parse_target(row);
  return r ? r->path + "|" + r->scope + "|" + r->projection : "error: " + r.error();
}

TEST(ParseTarget, RowsAcceptedAndRefused) {
  const std::string bad = "error: skipping malformed backlog.render_targets row";
  struct Case {
    Json row;
    std::string want;
  };
  // The rows also fix the order and the leniency of the checks. The zeta/alpha row has no path,
  // yet is refused for its keys, listed in the order written. A numeric scope counts as absent and
  // falls back to "all", while a blank one is an error. " Local" keeps its space, unlike path and
  // scope, which are trimmed.
  const std::vector<Case> cases = {
      {Json::array({1}), bad + ": [1]"},
      {Json{{"path", "~/b.html"}, {"scop", "core"}},
       "error: skipping backlog.render_targets row '~/b.html': unknown key(s) scop; a misspelled scope would "
       "otherwise publish every project"},
      {Json{{"zeta", 1}, {"alpha", 2}},
       "error: skipping backlog.render_targets row 'None': unknown key(s) zeta, alpha; a misspelled scope would "
       "otherwise publish every project"},
      {Json{{"path", "  "}}, bad + ": path must not be empty"},
      {Json{{"path", 5}}, bad + ": path must not be empty"},
      {Json{{"path", "notes/board.html"}},
       bad + ": path must be absolute or ~/-rooted (it is written from arbitrary cwds), got: 'notes/board.html'"},
      {Json{{"path", "~"}}, bad + ": path must be absolute or ~/-rooted (it is written from arbitrary cwds), got: '~'"},
      {Json{{"path", "  ~/v/b.html  "}}, "~/v/b.html|all|local"},
      {Json{{"path", "/v/b.html"}, {"scope", " * "}}, "/v/b.html|all|local"},
      {Json{{"path", "/v/b.html"}, {"project", "*"}}, "/v/b.html|*|local"},
      {Json{{"path", "/v/b.html"}, {"scope", "*"}, {"project", "all"}}, "/v/b.html|all|local"},
      {Json{{"path", "/v/b.html"}, {"scope", "*"}, {"project", "*"}},
       "error: skipping malformed backlog.render_targets row '/v/b.html': scope and project must name the same value"},
      {Json{{"path", "/v/b.html"}, {"scope", " "}},
       "error: skipping malformed backlog.render_targets row '/v/b.html': scope must not be empty"},
      {Json{{"path", "/v/b.html"}, {"scope", 7}}, "/v/b.html|all|local"},
      {Json{{"path", "/v/b.html"}, {"project", "core"}, {"projection", " Local"}}, "/v/b.html|core| Local"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_or_error(c.row), c.want) << c.row.dump();
  // A "~/" path without a home to expand it is no absolute path.
  t::EnvScope no_home("HOME", std::nullopt);
  EXPECT_EQ(parsed_or_error(Json{{"path", "~/b.html"}}),
            bad + ": path must be absolute or ~/-rooted (it is written from arbitrary cwds), got: '~/b.html'");
}

TEST(Resolve, ThroughTheNearestExistingDirectory) {
  const fs::path real = t::tree() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, t::tree() / "link");
  // Neither `new` nor page.html exists, so resolve has to climb to the link, follow it and add
  // both names again. The comparison holds only if t::tree() is itself free of symbolic links,
  // since `real` is used unresolved.
  EXPECT_EQ(resolve(t::tree() / "link" / "new" / "page.html"), real / "new" / "page.html");
  EXPECT_EQ(resolve(t::tree() / "link" / "." / "x"), real / "x");
  // Nothing called relative/y needs to exist: the path is joined to the current directory first.
  EXPECT_TRUE(resolve("relative/y").is_absolute());
}

// Runs configured_targets with `toml` as the global settings file. `env` has to stay in scope
// until the capture is done, because the path is looked up during that call. The accepted list
// leaves through `out`, as the captured function returns only an exit code.
t::Captured targets_with(const std::string& toml, std::vector<RenderTarget>* out = nullptr) {
  t::write_file(t::tree() / "global.toml", toml);
  t::EnvScope env("JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "global.toml").string());
  return t::captured_stdio([&] {
    auto got = configured_targets();
    if (out) *out = got;
    return 0;
  });
}

TEST(ConfiguredTargets, KindsCollisionsAndDuplicates) {
  // [backlog.render_targets.main] makes a table where a list is expected; the whole setting is
  // ignored with one warning, and its rows are not tried.
  EXPECT_EQ(targets_with("[backlog.render_targets.main]\npath = \"/v/a.html\"\n").err,
            "Warning: config.backlog.render_targets is dict, not an array of tables - ignoring it (use "
            "[[backlog.render_targets]], not [backlog.render_targets.<name>])\n");
  // An empty list is a valid choice and stays silent.
  EXPECT_EQ(targets_with("[backlog]\nrender_targets = []\n").err, "");

  const fs::path graph = settings::graph_path();
  // The state directory must exist before it is resolved: through a dangling link, resolve would
  // stop above `state-link`, and the lock file's path would no longer match the real one.
  fs::create_directories(graph.parent_path());
  fs::create_symlink(graph.parent_path(), t::tree() / "state-link");
  const std::string home = (t::tree() / "home").string();
  std::vector<RenderTarget> got;
  // Of six rows only the fourth survives. The first three hit the lock file through the link,
  // graph.md and the backup; the fifth is the fourth's file in absolute spelling and loses despite
  // its other scope; the last is relative.
  const auto r = targets_with(
      "[[backlog.render_targets]]\npath = \"" + (t::tree() / "state-link" / "graph.json.lock").string() + "\"\n" +
          "[[backlog.render_targets]]\npath = \"" + graph_md_path().string() + "\"\n" +
          "[[backlog.render_targets]]\npath = \"" + (graph.parent_path() / "backups" / "graph.json.bak").string() +
          "\"\n" + "[[backlog.render_targets]]\npath = \"~/vault/board.html\"\nscope = \"core\"\n" +
          "[[backlog.render_targets]]\npath = \"" + home + "/vault/board.html\"\nscope = \"other\"\n" +
          "[[backlog.render_targets]]\npath = \"relative.html\"\n",
      &got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (RenderTarget{"~/vault/board.html", "core", "local"}));
  const std::string lines[] = {
      "Warning: skipping render target " + (t::tree() / "state-link" / "graph.json.lock").string() +
          ": collides with graph state file " + (graph.parent_path() / "graph.json.lock").string() +
          "; refusing to overwrite it\n",
      "Warning: skipping render target " + graph_md_path().string() + ": collides with graph state file " +
          graph_md_path().string() + "; refusing to overwrite it\n",
      "collides with graph state file " + (graph.parent_path() / "backups" / "graph.json.bak").string(),
      "Warning: skipping duplicate render target path " + home +
          "/vault/board.html: duplicate render target path; first target kept\n",
      "got: 'relative.html'\n",
  };
  // Lines are searched for one at a time, so their order and any further output on stderr are not
  // checked.
  for (const auto& l : lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
}

TEST(ConfiguredTargets, UnreadableGlobalFileMayDisableThem) {
  // The readable file has to hold a `backlog` section without targets, since the hint depends on
  // both; the unclosed bracket then makes the second file unreadable.
  t::write_file(t::tree() / "home/.jiv/config.toml", "[backlog]\nprefix = \"ab\"\n");
  t::write_file(t::tree() / "home/.jiv/settings.yaml", "backlog: [unclosed\n");
  // The captured exit code doubles as the number of accepted targets.
  const auto r = t::captured_stdio([] { return static_cast<int>(configured_targets().size()); });
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("Warning: backlog.render_targets may be disabled: global config unreadable: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("settings.yaml"), std::string::npos);
}

TEST(WarnShadowedLocalRows, OnlyTheGlobalListCounts) {
  t::write_file(t::tree() / "project.toml", "[[backlog.render_targets]]\npath = \"/v/p.html\"\n");
  t::EnvScope env("JIV_CONFIG", (t::tree() / "project.toml").string());
  // The accepted list is passed in directly, so these cases need no global file; the only rows
  // come from the project file set through JIV_CONFIG.
  auto warned = [](const std::vector<RenderTarget>& accepted) {
    return t::captured_stdio([&] {
             warn_shadowed_local_rows(accepted);
             return 0;
           })
        .err;
  };
  EXPECT_EQ(warned({}),
            "Warning: backlog.render_targets is honored from the GLOBAL config file only; 1 project-local row(s) "
            "ignored\n");
  EXPECT_EQ(warned({RenderTarget{"/v/g.html", "all", "local"}}),
            "Warning: backlog.render_targets is honored from the GLOBAL config file only; a project-local list "
            "shadows the global one and is ignored\n");
  // The project row without scope or projection parses to "all" and "local", which equals this
  // accepted target, so nothing is shadowed and no warning is due.
  EXPECT_EQ(warned({RenderTarget{"/v/p.html", "all", "local"}}), "");
}

TEST(WriteFile, CreatesTheChainOwnerOnlyInsideTheStateRoot) {
  // A fixed umask makes the outside mode predictable: 0777 without 022 is 0755. The 0700 inside
  // the state root is stricter than this umask would give.
  t::UmaskScope umask(022);
  const fs::path page = t::tree() / "home/.jiv/pages/deep/graph.md";
  ASSERT_TRUE(write_file(page, "one\n"));
  // The second write goes to an existing file and directory chain; it must replace the content,
  // not append to it or fail.
  ASSERT_TRUE(write_file(page, "two\n"));
  EXPECT_EQ(t::read_file(page), "two\n");
  EXPECT_EQ(t::mode_of(page.parent_path()) & 0777, 0700u);
  const fs::path vault = t::tree() / "vault/boards/b.md";
  ASSERT_TRUE(write_file(vault, "v\n"));
  EXPECT_EQ(t::mode_of(vault.parent_path()) & 0777, 0755u);
  // A directory where the file's parent should be fails with a text.
  t::write_file(t::tree() / "blocker", "");
  EXPECT_FALSE(write_file(t::tree() / "blocker" / "x.md", "v"));
}

}  // namespace
}  // namespace jiv::backlog::projections
