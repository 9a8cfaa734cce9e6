#pragma once
// The navigator: one type-to-filter jump list over every workspace, tab, pane
// without an agent, and agent of the layout. Each row carries what choosing it
// does, in the same form as a click on the screen chrome, and the workspace and
// tab to switch to first. Opening, typing and going belong to the key code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/view/chrome_hit.h"
#include "mux/view/hover.h"
#include "mux/view/navigator_state.h"
#include "mux/wire/messages.h"

namespace jiv::proto {
struct Frame;
}

namespace jiv::client {

class View;

/// One navigator entry.
struct NavRow {
  std::optional<uint64_t> workspace;  ///< switched to first; set only for a target outside the active workspace
  std::optional<uint64_t> tab;        ///< switched to first (pane rows)
  std::string label;
  std::string key;  ///< what the filter searches: the label and the extra words, lower case
  ChromeHit hit;
  uint8_t status = kNavIdle;

  /// The row with its search key built from the label and the non-empty `extras`.
  static NavRow make(std::string label, uint8_t status, std::optional<uint64_t> workspace,
                     std::optional<uint64_t> tab, ChromeHit hit, std::initializer_list<std::string_view> extras);
  bool operator==(const NavRow&) const = default;
};

/// The open navigator's rows as built from the layout of one generation, with
/// their search keys joined by line feeds (which no typed filter holds) so one
/// search runs over them all.
struct NavRowsCache {
  uint64_t generation = 0;
  std::vector<NavRow> rows;
  std::string keys;
  std::vector<size_t> starts;  ///< where each row's key begins in `keys`

  NavRowsCache() = default;
  NavRowsCache(uint64_t gen, std::vector<NavRow> built);
};

/// The status filter's name and a row's glyph for one status class.
std::string_view nav_status_name(uint8_t status);
std::string_view nav_status_glyph(uint8_t status);

/// Every entry of the layout, workspace by workspace, then the agents of no known workspace.
std::vector<NavRow> nav_rows(const View& v, uint64_t now_secs);
/// The rows that pass the navigator's text and status filters, in order.
std::vector<NavRow> nav_filtered(std::vector<NavRow> rows, const NavState& s);
/// The seconds since the epoch that the View-level calls below date their rows with.
uint64_t nav_now_secs();
/// Whether a row passes the text filter (already in lower case) and the status filter.
bool nav_passes(const NavRow& r, std::string_view lower_filter, uint8_t kind);
/// The indices into `nav_open_rows` of the rows that pass the open navigator's filters.
std::vector<size_t> nav_matches(const View& v);
/// The open navigator's rows, built again only when the layout has changed since.
std::shared_ptr<const NavRowsCache> nav_open_rows(const View& v);
/// The filtered rows of the open navigator (none when it is closed).
std::vector<NavRow> nav_filtered(const View& v);
/// Moves the open navigator's cursor within its filtered rows; nothing on an empty list.
void nav_move_cursor(View& v, int step);
/// Whether the open navigator's filter keeps no row (the key code rings the bell then).
bool nav_empty(const View& v);
/// The index of the row that focuses `pane`, if any.
std::optional<size_t> nav_position_of_pane(const std::vector<NavRow>& rows, uint64_t pane);
/// Opens the navigator: empty filter, every class, the cursor on the focused pane's row or the first.
void open_navigator(View& v);

/// The overlay's lines: the find line, then one line per row (or "no matches").
std::vector<std::string> nav_overlay_lines(const std::vector<NavRow>& rows, const NavState& s);
/// Paints the open navigator over the pane area.
void draw_navigator(const View& v, proto::Frame& grid);

/// The server's match counts for the open search field of `pane`; another pane's answer, or one
/// for a field that is closed or not yet sent, is dropped.
void on_search_result(View& v, uint64_t pane, uint32_t total, uint32_t current);
/// Paints the pane search line on the bottom row.
void draw_search_line(proto::Frame& grid, const SearchField& s);

}  // namespace jiv::client
