#pragma once
// The menu view with the mouse pre-pass's own state: a scanner, the gestures,
// the trace lines it wrote, and a clock the test moves by hand.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mux/input/aux.h"
#include "mux/input/mouse_chain.h"
#include "mux/input/router.h"
#include "mux/input/scanner.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/tab_bar.h"

namespace jiv::client::testing {

/// One report: kind, position, button, shift.
inline mouse::Report ev(proto::MouseKind::Kind k, uint16_t row, uint16_t col,
                        proto::MouseButton b = proto::MouseButton::Left, bool shift = false) {
  return {proto::MouseEvent{row, col, proto::MouseKind{k, b}}, shift};
}

/// The wire text of the focus command for `pane`.
inline std::string focus_text(uint64_t pane) { return "{\"Command\":{\"FocusPane\":" + std::to_string(pane) + "}}"; }
/// The wire text of a report forwarded to `pane` at its inner (row, col); `kind` as JSON.
inline std::string mouse_text(uint64_t pane, int row, int col, const std::string& kind) {
  return "{\"Mouse\":{\"pane\":" + std::to_string(pane) + ",\"event\":{\"row\":" + std::to_string(row) +
         ",\"col\":" + std::to_string(col) + ",\"kind\":" + kind + "}}}";
}
/// The wire text of the resize of the seam between panes 1 and 2 to `pos`.
inline std::string seam_text(int pos) {
  return "{\"Command\":{\"ResizeSeam\":{\"a\":1,\"b\":2,\"pos\":" + std::to_string(pos) + "}}}";
}

/// The first screen cell of popup `p`, rendered on a `rows` × `cols` terminal, whose target index satisfies `pick`.
template <class F>
std::optional<std::pair<uint16_t, uint16_t>> popup_cell(const popup::Popup& p, uint16_t rows, uint16_t cols, F pick) {
  const auto placed = p.render(rows, cols);
  for (uint16_t r = placed.top; r < placed.top + placed.height(); ++r)
    for (uint16_t c = placed.left; c < placed.left + placed.width; ++c)
      if (const auto t = placed.target_at(r, c); t && pick(*t)) return std::make_pair(r, c);
  return std::nullopt;
}

struct MouseFixture : MenuFixture {
  keys::Scanner scanner;
  MouseState state;
  std::vector<std::string> traced;
  AuxIo aux{io, {}, {}, {}};
  overlay_keys::KeyInputs keys;  ///< the router's pending bytes, which the close chips' Esc reaches
  MouseIo m{io, aux, scanner, keys, state, [this](std::string_view l) { traced.emplace_back(l); }};
  Instant now = Instant{} + std::chrono::hours(1);

  MouseOutcome run(std::vector<mouse::Report> batch) { return region_focus::mouse_pre_pass(view, m, batch, now); }
  void panes(std::vector<PaneRect> rects) {
    auto l = view.layout();
    l.panes = std::move(rects);
    view.set_layout(std::move(l));
  }
  /// The screen column of the first cell of tab `id` on the bar.
  uint16_t tab_col(uint64_t id) const {
    for (uint16_t c = view.panel_w(); c < view.cols(); ++c)
      if (tab_cell_at(view, 0, c) == id) return c;
    ADD_FAILURE() << "no tab " << id << " on the bar";
    return 0;
  }
};

}  // namespace jiv::client::testing
