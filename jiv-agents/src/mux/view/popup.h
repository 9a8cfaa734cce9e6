#pragma once
// The one model behind every menu, picker and list modal of the attached
// client: a list of rows in a frame, with a selection over the rows that can be
// chosen, laid out afresh for the terminal's size on every frame and mouse
// event. A row carries no action: whoever fills a popup keeps the meaning of
// each target in its own list, parallel to the targets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mux/view/chrome.h"

namespace jiv::popup {

using chrome::Role;

/// A one-text row drawn in the accent colour; also the continuation of a wrapped row.
struct Header {
  std::string text;
  bool operator==(const Header&) const = default;
};
/// A one-text row drawn plain.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
/// A rule across the popup.
struct Separator {
  bool operator==(const Separator&) const = default;
};
/// A key and what it does; not selectable.
struct Legend {
  std::string key, description;
  bool operator==(const Legend&) const = default;
};
/// An entry with a glyph, a label and a key hint; selectable when enabled.
struct Item {
  bool enabled = true;
  std::string glyph, label, hint;
  bool operator==(const Item&) const = default;
};
/// A selectable text without glyph or hint.
struct Choice {
  std::string text;
  bool operator==(const Choice&) const = default;
};
/// One cell of a grid row.
struct GridCell {
  std::string glyph, label;
  bool operator==(const GridCell&) const = default;
};
/// A row of cells, each one target.
struct Grid {
  std::vector<GridCell> cells;
  bool operator==(const Grid&) const = default;
};
/// An entry showing a colour sample and a value; selectable when enabled.
struct Swatch {
  bool enabled = true;
  std::string glyph, label, value;
  Role colour;
  bool operator==(const Swatch&) const = default;
};
/// A one-line text field with its cursor (a character index).
struct Input {
  size_t cursor = 0;
  std::string label, text, placeholder;
  bool operator==(const Input&) const = default;
};

/// One row of a popup; the alternatives' order is the kinds' order.
using PopupRow = std::variant<Header, Text, Separator, Legend, Item, Choice, Grid, Swatch, Input>;

/// Centred on the terminal, or opened at a terminal position.
struct PopupAnchor {
  struct Centred {
    bool operator==(const Centred&) const = default;
  };
  struct At {
    uint16_t row = 0, col = 0;
    bool operator==(const At&) const = default;
  };
  std::variant<Centred, At> v;
  bool operator==(const PopupAnchor&) const = default;
};

/// A selectable place: (row index, cell index).
using Target = std::pair<size_t, size_t>;

enum class NavDir : uint8_t { Up = 0, Down = 1, Left = 2, Right = 3 };

/// One laid-out line of a rendered popup.
struct RenderedLine {
  std::optional<std::pair<size_t, size_t>> highlight;
  std::string text;
  std::vector<chrome::HitSpan> hits;
  std::vector<Role> roles;  ///< one per character; framed lines only
  std::vector<std::tuple<size_t, size_t, Role>> spans;
  Role role{chrome::RoleKind::Body};
  bool muted = false;
};

/// A popup as the screen shows it for one terminal size.
struct Rendered {
  std::vector<RenderedLine> lines;  ///< one per frame row
  uint16_t top = 0, left = 0;
  size_t width = 0;  ///< the frame's outer width

  size_t height() const { return lines.size(); }
  /// The ids of the hit spans under a screen position, in line order.
  std::vector<int64_t> hits_at(uint16_t row, uint16_t col) const;
  /// Whether a screen position lies in the frame's rectangle.
  bool contains(uint16_t row, uint16_t col) const;
  /// The first id under a position that is a target index.
  std::optional<size_t> target_at(uint16_t row, uint16_t col) const;
};

class Popup {
 public:
  /// Checks every glyph (a bad one stops the program: builders pass only good ones).
  Popup(std::vector<PopupRow> rows, PopupAnchor anchor);

  /// Replaces the frame's footer.
  Popup footer(std::string text) &&;

  std::vector<Target> targets() const;
  std::optional<Target> selected() const;
  /// Selects target `index`, clamped to the last; nothing changes without targets.
  void select(size_t index);
  /// Moves the selection one step; never wraps.
  void nav(NavDir dir);

  /// The widest row in cells.
  size_t measure_content_w() const;
  /// The width of one grid cell.
  size_t grid_cell_w() const;
  /// The key column: the widest key, item glyph or swatch glyph.
  size_t key_col_w() const;
  /// The inner width for `cols` terminal columns.
  size_t inner_w(uint16_t cols) const;

  Rendered render(uint16_t rows, uint16_t cols) const;
  /// The frame as `render` lays it out, with its screen position, for painting.
  struct Placed {
    chrome::Framed frame;
    uint16_t top = 0, left = 0;
  };
  Placed place(uint16_t rows, uint16_t cols) const;
  /// The source row of each wrapped line.
  std::vector<size_t> line_src(uint16_t cols) const;
  /// Scrolls so the selected row's first line is shown.
  void follow_sel(uint16_t rows, uint16_t cols);
  /// Moves the selection onto a row that is shown after a scroll.
  void clamp_sel_to_view(uint16_t rows, uint16_t cols);

  std::vector<PopupRow> rows;
  chrome::Chrome chrome;
  size_t selection = 0;  ///< may exceed the targets; readers clamp it
  size_t scroll = 0;     ///< the first wrapped line shown
  size_t min_w = 0;
  uint8_t max_h_pct = 0;  ///< height cap in percent of the rows; 0 is none
  size_t max_w = 60;
  PopupAnchor anchor;
  bool grow_to_chrome = false;
  bool key_column = false;
  bool hints_right = false;

 private:
  /// The most body lines shown on `rows` terminal rows.
  size_t window_h(uint16_t rows) const;
  /// The inner width for `cols` terminal columns when the widest row is `content_w`.
  size_t inner_w_for(uint16_t cols, size_t content_w) const;
};

/// The rows wrapped at inner width `w` with key column `k`, and each one's source row.
std::pair<std::vector<PopupRow>, std::vector<size_t>> wrap_rows(const std::vector<PopupRow>& rows, size_t w, size_t k,
                                                               bool key_column);
/// The text padded to `n` cells, or cut with "…" when wider.
std::string pad(std::string_view text, size_t n);

}  // namespace jiv::popup
