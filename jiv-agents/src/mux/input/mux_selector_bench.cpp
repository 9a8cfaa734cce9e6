// What a sideline selector key costs: one `j` or `k` read at 500 agent rows
// (each move builds the rows again) beside composing the same screen once.
#include <cstdio>
#include <string>

#include "base/testkit/bench_util.h"
#include "mux/input/dispatch.h"
#include "mux/input/selector_keys.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

constexpr uint16_t kRows = 60, kCols = 200;
constexpr int kAgents = 500;

// Builds a view of one workspace, tab and pane with 500 agents in it. Badges alternate between
// blocked and working, and every seventh agent, from 0 on, also carries a reason, so the rows are
// not all alike.
client::View screen() {
  client::LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "bench";
  w.canonical_cwd = "/work/bench";
  proto::TabMeta tab;
  tab.id = 1;
  tab.panes.push_back(proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt});
  w.tabs = {tab};
  l.workspaces = {w};
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.panes.push_back({1, proto::Rect{0, 0, kRows - 2, kCols - 40}});
  for (int i = 0; i < kAgents; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1;
    a.badge = i % 2 ? proto::AgentBadge::working : proto::AgentBadge::blocked;  // none folded away
    a.attach_id = "att-" + std::to_string(i);
    a.reason = i % 7 ? std::optional<std::string>() : std::optional<std::string>("waiting on review");
    a.updated_at = 1000;
    l.agents.push_back(a);
  }
  client::View v(kRows, kCols, "bench", l, std::string(bench::scratch_dir()) + "/mux-selector-bench.json");
  v.sideline_width = 40;
  v.card_layout = false;
  return v;
}

}  // namespace

int main() {
  client::View v = screen();
  client::DispatchIo io;
  // Succeeds without doing anything, so no transport time enters the selector's figure.
  io.send = [](const proto::ClientMsg&) -> Result<void, std::string> { return {}; };
  // Starts mid-list, far from both ends of the 500 rows.
  v.selection = 250;
  const auto now = std::chrono::steady_clock::now();
  proto::Frame grid;
  // Composes once before the timing, so the timed calls reuse a grid that has already been filled.
  v.compose_into(now, grid);
  size_t turn = 0;
  auto t = bench::time_calls_in_turn(
      {[&] {
         // Odd turns press `j` and even turns `k`, so the selection swings around its start
         // instead of drifting towards an end.
         const auto r = client::selector_keys(v, io, ++turn % 2 ? "j" : "k");
         // A key not taken, or a lost selection, ends the run rather than letting it report a
         // meaningless time.
         if (r.kind != client::overlay_keys::Routed::Kind::Taken || !v.selection) std::abort();
       },
       [&] {
         v.compose_into(now, grid);
         if (grid.cells.size() != size_t(kRows) * kCols) std::abort();
       }},
      300);
  bench::report("selector j/k at 500 agent rows vs composing the same screen once (goal <= 1x)", t[0], t[1]);
  return 0;
}
