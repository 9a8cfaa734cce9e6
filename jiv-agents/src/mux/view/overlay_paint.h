#pragma once
// Places framed overlays on the screen and paints them into the composed grid:
// popups as they render, and lists of text or body lines laid out here (wrapped,
// sized, scrolled to a focus line, centred in an area or opened next to an
// anchor). Layouts are rebuilt every frame and for every mouse test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mux/view/chrome.h"

namespace jiv::popup {
class Popup;
}

namespace jiv::client::overlay_paint {

/// A framed overlay where the screen shows it.
struct OverlayLayout {
  std::vector<chrome::FramedLine> lines;  ///< top to bottom
  size_t width = 0;                       ///< outer width in cells
  uint16_t top = 0, left = 0;
  size_t scroll = 0;    ///< the first body line shown
  size_t shown = 0;     ///< body lines shown
  size_t body_top = 0;  ///< frame rows above the first body line
};

/// The part of the screen an overlay is laid out in.
struct Area {
  uint16_t top = 0, left = 0, height = 0, width = 0;
};

/// A screen (row, column) to open next to; none centres in the area.
using Anchor = std::optional<std::pair<uint16_t, uint16_t>>;

/// Lays out ready body lines; with `follow`, line `focus` is kept in view.
OverlayLayout layout_body_overlay(Area area, const chrome::Chrome& chrome, std::span<const chrome::BodyLine> body,
                                  bool follow, std::optional<size_t> focus, Anchor anchor);
/// Lays out text lines, wrapping those wider than the area; `focus` is a source line index.
OverlayLayout layout_lines_overlay(Area area, const chrome::Chrome& chrome, std::span<const std::string> lines,
                                   bool follow, std::optional<size_t> focus, Anchor anchor);
/// Paints a layout, first blanking the halves of wide characters its edges cut.
void draw_overlay_layout(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, const OverlayLayout& layout,
                         const theme::Theme& theme);
/// Renders a popup for a terminal of `term_rows` × `term_cols` and paints it.
void draw_popup_overlay(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, const popup::Popup& popup,
                        uint16_t term_rows, uint16_t term_cols, const theme::Theme& theme);
/// Lays out text lines centred in the area and paints them.
void draw_lines_overlay(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, Area area,
                        const chrome::Chrome& chrome, std::span<const std::string> lines, const theme::Theme& theme,
                        bool follow, std::optional<size_t> focus);

}  // namespace jiv::client::overlay_paint
