// What the mouse costs beside what the screen costs anyway. On a 120x40 screen
// of two panes side by side and 50 agent rows: a seam dragged across 100 cells,
// each step handled and the screen composed as the attach loop does, beside 100
// compositions of the same screen; and one read of 20000 pointer moves cut out
// and run through the pre-pass, beside cutting them out alone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/input/aux.h"
#include "mux/input/dispatch.h"
#include "mux/input/menu_exec.h"
#include "mux/input/mouse.h"
#include "mux/input/mouse_chain.h"
#include "mux/input/router.h"
#include "mux/input/scanner.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

constexpr uint16_t kRows = 40, kCols = 120;
constexpr proto::Rect kLeft{0, 0, 38, 45}, kRight{46, 0, 38, 46};
constexpr uint16_t kSeamCol = 28 + 45;  // the sideline, then pane 1

client::LayoutView screen(size_t agents) {
  client::LayoutView l;
  proto::SquadMeta s;
  s.id = 1;
  s.name = "w";
  s.canonical_cwd = "/work/w";
  proto::TabMeta t;
  t.id = 10;
  t.panes = {proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt},
             proto::PaneMeta{2, "agent", "N-2", "main", "40%"}};
  s.tabs = {t};
  l.workspaces.push_back(s);
  for (size_t i = 0; i < agents; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1;
    a.model = "gpt-5";
    a.attach_id = "att-" + std::to_string(i);
    if (i < 2) a.pane_id = i + 1;
    l.agents.push_back(a);
  }
  l.panes = {client::PaneRect{1, kLeft}, client::PaneRect{2, kRight}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.area_rows = 38;
  l.area_cols = 92;
  return l;
}

proto::Frame pane_frame(const proto::Rect& r) {
  proto::Frame f;
  f.rows = r.rows - 2;
  f.cols = r.cols - 2;
  f.cells.resize(size_t(f.rows) * f.cols);
  for (size_t i = 0; i < f.cells.size(); ++i) {
    f.cells[i].c = U'a' + char32_t(i % 26);
    if (i % f.cols < 8) f.cells[i].fg = proto::Color{proto::Color::Kind::Indexed, 2, 0, 0, 0};
  }
  return f;
}

mouse::Report ev(proto::MouseKind::Kind k, uint16_t row, uint16_t col) {
  return {proto::MouseEvent{row, col, proto::MouseKind{k, proto::MouseButton::Left}}, false};
}

std::string sgr(int b, uint16_t row, uint16_t col, char fin = 'M') {
  return "\x1b[<" + std::to_string(b) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1) + fin;
}

}  // namespace

int main() {
  using K = proto::MouseKind::Kind;
  client::View view(kRows, kCols, "bench", screen(50), bench::scratch_dir() + "/mux-mouse-bench.json");
  view.set_frame(1, pane_frame(kLeft));
  view.set_frame(2, pane_frame(kRight));
  const auto now = std::chrono::steady_clock::now();

  size_t sent = 0;
  client::DispatchIo io;
  io.send = [&](const proto::ClientMsg& m) -> Result<void, std::string> {
    // Encoded as the socket write would, so the drag pays for its messages.
    auto frame = proto::encode_msg(m);
    if (!frame) std::abort();
    ++sent;
    return {};
  };
  client::AuxIo aux{io, {}, {}, {}};
  keys::Scanner scanner;
  client::overlay_keys::KeyInputs in;
  client::MouseState state;
  client::MouseIo m{io, aux, scanner, in, state, {}};

  // The seam goes right cell by cell, then back: 100 cells, each a new position.
  std::vector<uint16_t> path;
  for (int i = 1; i <= 40; ++i) path.push_back(static_cast<uint16_t>(kSeamCol + i));
  for (int i = 39; i >= -20; --i) path.push_back(static_cast<uint16_t>(kSeamCol + i));
  if (path.size() != 100) std::abort();

  auto drag = bench::time_calls_in_turn(
      {[&] {
         const size_t before = sent;
         if (client::region_focus::mouse_pre_pass(view, m, {ev(K::Press, 5, kSeamCol)}, now).kind !=
             client::MouseOutcome::Kind::Continue)
           std::abort();
         for (const uint16_t col : path) {
           (void)client::region_focus::mouse_pre_pass(view, m, {ev(K::Drag, 5, col)}, now);
           if (view.compose_at(now).cells.empty()) std::abort();
         }
         (void)client::region_focus::mouse_pre_pass(view, m, {ev(K::Release, 5, path.back())}, now);
         if (sent - before != path.size()) std::abort();
       },
       [&] {
         for (size_t i = 0; i < path.size(); ++i)
           if (view.compose_at(now).cells.empty()) std::abort();
       }},
      30);
  bench::report(
      "a 100-cell seam drag, each step handled and composed, vs 100 compose_at of the same 120x40 screen "
      "(goal <= 1.2x)",
      drag[0], drag[1]);

  // Pointer moves over both panes, as a terminal reports a fast sweep.
  std::string bytes;
  for (int i = 0; i < 20000; ++i)
    bytes += sgr(35, static_cast<uint16_t>(2 + i % 36), static_cast<uint16_t>(29 + (i * 7) % 90));
  std::vector<mouse::Report> reports;
  std::string carry, rest;
  auto batch =
      bench::time_calls_in_turn({[&] {
                                   reports.clear();
                                   rest.clear();
                                   mouse::extract_mouse(carry, bytes, reports, rest);
                                   if (client::region_focus::mouse_pre_pass(view, m, std::move(reports), now).kind !=
                                       client::MouseOutcome::Kind::Continue)
                                     std::abort();
                                 },
                                 [&] {
                                   reports.clear();
                                   rest.clear();
                                   mouse::extract_mouse(carry, bytes, reports, rest);
                                   if (reports.size() != 20000) std::abort();
                                 }},
                                30);
  bench::report("the pre-pass over one read of 20000 mouse reports, cut out first, vs extract_mouse alone (goal <= 3x)",
                batch[0], batch[1]);
  return 0;
}
