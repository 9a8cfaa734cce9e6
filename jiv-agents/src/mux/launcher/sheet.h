#pragma once
// The composer drawn as a framed sheet, "new agent", centred over the screen:
// its geometry (facts, chips, prompt, pills, hint and phase rows), the texts it
// shows, the painting into the composed grid and the anchors pickers hang from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/launcher/launcher.h"
#include "mux/settings/theme.h"
#include "mux/wire/records.h"

namespace jiv::client::agent_launcher {

/// (column, row, width, height).
struct Rect {
  uint16_t col = 0, row = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

/// The sheet's geometry; positions are relative to the interior unless said.
struct SheetLayout {
  std::vector<std::pair<Focus, Rect>> chips;
  std::vector<std::string> chip_labels;  ///< each chip's text, in the order of `chips`
  std::vector<Rect> pill_boxes;
  std::vector<std::string> hint_lines;
  std::vector<std::tuple<uint16_t, uint16_t, std::string>> pill_labels;  ///< (column, row, text)
  uint16_t width = 0, height = 0;
  Rect facts_box, prompt_box;
  uint16_t prompt_scroll = 0, prompt_rows = 0;
  uint16_t top = 0, left = 0;  ///< screen position of the frame's corner
  std::optional<Rect> cancel_button, close_button;
  uint16_t pills_top = 0, hints_top = 0;
  std::vector<WrappedRow> prompt_lines;     ///< the prompt wrapped to the prompt box
  std::pair<size_t, size_t> prompt_cursor;  ///< the cursor's (wrapped row, column in it)
};

/// The layout on a screen of `rows` × `cols`; none below 12 rows.
std::optional<SheetLayout> sheet_layout(const Launcher& l, const CatalogSlot& slot, uint16_t rows, uint16_t cols);

/// The text of a chip.
std::string chip_label(const Launcher& l, Focus focus, const CatalogSlot& slot);
/// The fact line of the Branch and Worktree chips.
std::string branch_facts(const Launcher& l, const CatalogSlot& slot);
/// A refusal or unknown outcome shortened for its line, with " (^o raw)" when shortened.
std::string detail_text(bool raw, std::string_view text);
/// The hint line for the launcher's phase and focus.
std::string hint_text(const Launcher& l);

/// Screen (column, row) of the cell below a chip's first column; none without a layout or chip.
std::optional<std::pair<uint16_t, uint16_t>> chip_anchor(const Launcher& l, const CatalogSlot& slot, uint16_t rows,
                                                         uint16_t cols, Focus focus);
/// Screen (column, row) below the prompt's first row, only while the prompt has the focus.
std::optional<std::pair<uint16_t, uint16_t>> picker_anchor(const Launcher& l, const CatalogSlot& slot, uint16_t rows,
                                                           uint16_t cols);
/// Screen (column, row) below the last pill box (or the pill area's top).
std::optional<std::pair<uint16_t, uint16_t>> pills_anchor(const Launcher& l, const CatalogSlot& slot, uint16_t rows,
                                                          uint16_t cols);

/// Paints the open composer over `grid`; the screen (column, row) of the prompt cursor.
std::optional<std::pair<uint16_t, uint16_t>> draw_overlay(const LauncherApp& app, proto::Frame& grid,
                                                          const theme::Theme& th);

}  // namespace jiv::client::agent_launcher
