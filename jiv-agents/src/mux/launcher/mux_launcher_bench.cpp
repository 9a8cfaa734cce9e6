// What the new-agent composer costs. Opening it with a loaded catalog and
// drawing its sheet on a 200x60 screen, beside one composition of the same
// screen without it; and the catalog load against the stand-in programs, beside
// running the same children one after another.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/agents/child_run.h"
#include "mux/launcher/catalog.h"
#include "mux/launcher/keys.h"
#include "mux/launcher/sheet.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;
namespace al = client::agent_launcher;
namespace fs = std::filesystem;

constexpr uint16_t kRows = 60, kCols = 200;

client::LayoutView one_workspace() {
  client::LayoutView l;
  proto::SquadMeta s;
  s.id = 1;
  s.name = "w";
  s.canonical_cwd = "/work/w";
  proto::TabMeta t;
  t.id = 10;
  t.panes = {proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt}};
  s.tabs = {t};
  l.workspaces = {s};
  l.panes = {client::PaneRect{1, proto::Rect{0, 0, 58, 160}}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  return l;
}

}  // namespace

int main() {
  const fs::path root = fs::path(bench::scratch_dir()) / ("jiv-launcher-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "fake");
  const std::string fakes = fs::path(bench::bin_dir() + "/../fakes/bin").lexically_normal().string();
  setenv("JIV_FAKE_DIR", (root / "fake").c_str(), 1);
  setenv("JIV_STATE_DIR", (root / "state").c_str(), 1);

  al::CatalogSources src = al::default_sources();
  src.jiv = fakes + "/jiv";
  src.path_dirs = fakes;
  src.codex_cache.reset();
  const std::vector<std::string> dirs{root.string()};

  // The sheet: a composer opened over a loaded catalog, then the screen with it.
  client::View view(kRows, kCols, "bench", one_workspace(), (root / "mux-view.json").string());
  const auto now = std::chrono::steady_clock::now();
  al::LauncherApp app;
  app.mux_dir = root / "mux";
  app.catalog.set(al::load_catalog(dirs, src));
  if (!app.catalog.loaded()) std::abort();
  auto draw = bench::time_calls_in_turn(
      {[&] {
         al::open(app, dirs);
         proto::Frame grid = view.compose_at(now);
         if (!al::draw_overlay(app, grid, view.theme)) std::abort();
         al::close(app);
         app.stash.reset();
       },
       [&] {
         if (view.compose_at(now).cells.empty()) std::abort();
       }},
      2000);
  bench::report("the composer opened over a loaded catalog and its sheet drawn at 200x60 vs one compose_at of the "
                "same screen (goal <= 1.5x)",
                draw[0], draw[1]);

  // The load: its children run together under one deadline, against the same children in a row.
  namespace run = mux_agents::dispatch_launch;
  const std::vector<std::vector<std::string>> children{
      {src.jiv, "config", "get", "accounts.records", "-J"},
      {src.jiv, "config", "get", "model_routing", "-J"},
      {fakes + "/opencode", "models", "--pure"},
      {"git", "-C", root.string(), "branch", "--show-current"},
      {"git", "-C", root.string(), "for-each-ref", "--sort=-committerdate", "--format=%(refname:short)", "refs/heads"},
      {src.jiv, "agents", "workspace", "worktree", "policy", "--repo", root.string()},
  };
  // Both sides must really have run the stand-ins: a child that cannot start
  // fails at once and would make either side look cheap.
  auto answered = [](const al::CatalogOutcome& out) {
    if (!out.ready || out.ready->accounts_note || out.ready->projects.size() != 1) return false;
    if (!out.ready->projects[0].policy.ok) return false;
    for (const auto& h : out.ready->harnesses)
      if (h.name == "opencode") return h.installed && !h.models.empty();
    return false;
  };
  auto load = bench::time_calls_in_turn(
      {[&] {
         if (!answered(al::load_catalog(dirs, src))) std::abort();
       },
       [&] {
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         for (size_t i = 0; i < children.size(); ++i) {
           const auto r = run::run_jiv_captured(std::chrono::seconds(30), deadline, children[i]);
           // The two git reads fail outside a repository, as they do inside the load.
           if (!r || (i < 3 || i == 5) != r->success) std::abort();
         }
       }},
      200);
  bench::report("the catalog load against the stand-ins vs the same children one after another (goal <= 0.6x)",
                load[0], load[1]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
