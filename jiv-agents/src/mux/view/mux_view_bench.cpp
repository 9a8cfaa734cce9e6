// What one frame of the attached client costs: composing a full screen beside
// copying its cells once, a full redraw beside the same text written without any
// attribute, an unchanged frame beside one with one changed row, and a key's
// echo drawn beside copying the screen. (What an
// open menu costs beside the screen is measured with the menu builders, in the
// input area's menu benchmark.)
#include <cstdio>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/text/text.h"
#include "mux/view/compositor.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;
using proto::Cell;
using proto::Frame;

constexpr uint16_t kRows = 60, kCols = 200;

// A pane of text. A busy pane changes its look every dozen cells or so; a
// typical one (a shell, a compiler, an agent's transcript) has a coloured prompt
// and one bold word on a row.
Frame pane_frame(uint16_t rows, uint16_t cols, uint64_t seed, bool busy) {
  Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.resize(size_t(rows) * cols);
  for (size_t i = 0; i < f.cells.size(); ++i) {
    Cell& c = f.cells[i];
    c.c = U'a' + char32_t((i + seed) % 26);
    size_t col = i % cols;
    if (busy) {
      if (i % 17 == 0) c.fg = proto::Color{proto::Color::Kind::Indexed, uint8_t(i % 16), 0, 0, 0};
      if (i % 29 == 0) c.flags = proto::cell_flags::bold;
    } else {
      if (col < 8) c.fg = proto::Color{proto::Color::Kind::Indexed, 2, 0, 0, 0};
      if (col >= 40 && col < 46) c.flags = proto::cell_flags::bold;
    }
  }
  f.cursor_visible = true;
  return f;
}

// A screen of `rows` by `cols` holding `panes` (their rectangles in the area
// below the tab bar), with `agents` agent rows, the first ones in the panes.
client::View screen_of(uint16_t rows, uint16_t cols, const std::vector<proto::Rect>& panes, int agents, bool busy) {
  client::LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "bench";
  proto::TabMeta tab;
  tab.id = 1;
  for (uint64_t p = 1; p <= panes.size(); ++p)
    tab.panes.push_back(proto::PaneMeta{p, "pane-" + std::to_string(p), "N-" + std::to_string(p), "main", "40%"});
  w.tabs = {tab};
  l.workspaces = {w};
  l.active_workspace = 1;
  l.focused_pane = 1;
  l.area_rows = uint16_t(rows - 1);
  l.area_cols = cols;
  for (uint64_t p = 1; p <= panes.size(); ++p) l.panes.push_back({p, panes[p - 1]});
  for (int i = 0; i < agents; ++i) {
    proto::AgentRow a;
    a.name = "agent-" + std::to_string(i);
    a.squad = 1;
    a.model = "gpt-5";
    a.badge = static_cast<proto::AgentBadge>(i % 3);
    if (size_t(i) < panes.size()) a.pane_id = uint64_t(i + 1);
    l.agents.push_back(a);
  }
  client::View v(rows, cols, "bench", l, std::string(bench::scratch_dir()) + "/mux-view-bench.json");
  v.sideline_shown = false;
  for (uint64_t p = 1; p <= panes.size(); ++p) {
    const proto::Rect& r = panes[p - 1];
    v.set_frame(p, pane_frame(uint16_t(r.rows - 2), uint16_t(r.cols - 2), p, busy));
  }
  return v;
}

// Four panes in a two by two split of a 200 by 59 area, with 300 agent rows.
client::View four_panes(bool busy) {
  const uint16_t h = 29, wd = 99;
  return screen_of(kRows, kCols, {{0, 0, h, wd}, {100, 0, h, wd}, {0, 30, h, wd}, {100, 30, h, wd}}, 300, busy);
}

// The same characters with nothing but a row move before each row.
std::string plain_text(const Frame& g) {
  std::string out;
  for (size_t r = 0; r < g.rows; ++r) {
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (size_t c = 0; c < g.cols; ++c) {
      const Cell& cell = g.cells[r * g.cols + c];
      if (!(cell.flags & proto::cell_flags::wide_spacer)) text::append_utf8(out, cell.c);
    }
  }
  return out;
}

}  // namespace

int main() {
  client::View view = four_panes(false);
  const auto now = std::chrono::steady_clock::now();
  Frame screen = view.compose_at(now);

  // 1. Compose beside one copy of the grid's cells.
  // Both sides write into storage kept from the call before, as the attach loop's
  // one grid is (a fresh 288 KB block costs its page faults, more than either).
  std::vector<Cell> sink;
  Frame f;
  auto t = bench::time_calls_in_turn(
      {[&] {
         view.compose_into(now, f);
         if (f.cells.size() != size_t(kRows) * kCols) std::abort();
       },
       [&] {
         sink = screen.cells;
         if (sink.size() != size_t(kRows) * kCols) std::abort();
       }},
      300);
  bench::report("compose 200x60, 4 panes, 300 agents vs copying 12000 cells (goal <= 10x)", t[0], t[1]);

  // 2. A full redraw beside the plain text.
  client::Compositor fresh;
  std::string full = fresh.frame_bytes(screen), plain = plain_text(screen);
  auto r = bench::time_calls_in_turn(
      {[&] {
         std::string b = fresh.frame_bytes(screen);
         if (b.empty()) std::abort();
       },
       [&] {
         std::string b = plain_text(screen);
         if (b.empty()) std::abort();
       }},
      300);
  bench::report("full redraw vs the same text without attributes, time (goal <= 3x)", r[0], r[1]);
  std::printf("full redraw vs the same text without attributes, bytes: %zu vs %zu | ratio %.2fx (goal <= 3x)\n",
              full.size(), plain.size(), double(full.size()) / double(plain.size()));
  Frame busy = four_panes(true).compose_at(now);
  std::string busy_full = client::Compositor().frame_bytes(busy), busy_plain = plain_text(busy);
  std::printf("full redraw of busy panes (a new look every dozen cells), bytes: %zu vs %zu | ratio %.2fx\n",
              busy_full.size(), busy_plain.size(), double(busy_full.size()) / double(busy_plain.size()));

  // 3. An unchanged frame beside a one-row change.
  struct Null : client::TerminalOut {
    Null() : TerminalOut(-1) {}
    int write(std::string_view) override { return 0; }
  } null;
  client::Compositor kept;
  kept.draw(screen, null);
  std::string same = kept.frame_bytes(screen);
  Frame changed = screen;
  for (size_t c = 0; c < kCols; ++c) changed.cells[10 * kCols + c].c = U'Z';
  std::string one = kept.frame_bytes(changed);
  std::printf("unchanged frame vs a one-row change, bytes: %zu vs %zu | ratio %.3fx (goal <= 0.2x)\n", same.size(),
              one.size(), double(same.size()) / double(one.size()));

  // 4. A key's echo on an 80 by 24 terminal with one shell pane: the pane's
  // frame with one typed cell taken in, composed and drawn, beside one copy of
  // the screen's cells. Each side copies a pane's frame first, as the frame's
  // intake does.
  client::View shell = screen_of(24, 80, {{0, 0, 22, 80}}, 1, false);
  Frame shell_screen = shell.compose_at(now);
  const Frame typed_a = shell.frames().at(1);
  Frame typed_b = typed_a;
  typed_b.cells[3 * typed_b.cols + 5].c = U'#';
  client::Compositor echo;
  Frame echo_grid;
  shell.compose_into(now, echo_grid);
  echo.draw(echo_grid, null);
  size_t turn = 0;
  auto e = bench::time_calls_in_turn(
      {[&] {
         if (!shell.set_frame(1, ++turn % 2 ? typed_b : typed_a)) std::abort();
         shell.compose_into(now, echo_grid);
         if (echo.draw(echo_grid, null) != 0) std::abort();
       },
       [&] {
         Frame copy = ++turn % 2 ? typed_b : typed_a;
         sink = shell_screen.cells;
         if (sink.size() != shell_screen.cells.size() || copy.cells.empty()) std::abort();
       }},
      2000);
  bench::report("key echo at 80x24: a typed cell taken in, composed and drawn vs copying the screen's cells", e[0], e[1]);

  return 0;
}
