#pragma once
// Styled lines painted into the client's cell grid: one line at a place, a
// scrolling panel with its highlighted selected row, a panel's title row, and a
// line turned into a framed overlay's body line. Painting clips to the grid and
// never fails; every character from outside text goes through `safe_char`.
//
// While a frame is composed, every node id painted in the `Link` role is
// recorded with its cells, so a click can be resolved against the last
// complete frame (`span_at`).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mux/settings/theme.h"
#include "mux/styled/bline.h"
#include "mux/view/chrome.h"
#include "mux/wire/records.h"

namespace jiv::client::backlog_style {

/// The theme role codes of the five roles, by `BRole` value.
inline constexpr uint8_t kRoleCodes[5] = {18, 19, 20, 17, 21};
/// The one role code whose runs are collected as node links.
inline constexpr uint8_t kLinkCode = 19;

/// The theme role code of a role.
inline uint8_t role_code(BRole r) { return kRoleCodes[static_cast<uint8_t>(r)]; }
/// A line's roles as role codes (as long as its roles, not its text).
std::vector<uint8_t> role_codes(const BLine& l);

/// The grid a painter writes: `rows` × `cols` cells, row-major.
struct Grid {
  std::span<proto::Cell> cells;
  uint16_t rows = 0, cols = 0;
  const theme::Theme& theme;
};

/// Paints `line` into `row` from column `x`, at most `width` columns, blanking
/// the rest of that width; `codes` are the line's roles as role codes.
void paint_bline(Grid g, uint16_t row, uint16_t x, size_t width, const BLine& line, std::span<const uint8_t> codes);

/// A panel of lines from column 0: blanked, scrolled so that with `follow` the
/// selected line stays in view, its selected row highlighted across the width.
void paint_panel(Grid g, uint16_t top, size_t width, size_t height, const std::vector<BLine>& lines, bool follow,
                 size_t selected);
/// The same panel from column `x`.
void paint_panel_at(Grid g, uint16_t top, uint16_t x, size_t width, size_t height, const std::vector<BLine>& lines,
                    bool follow, size_t selected);

/// A panel's title row: muted, or in the focused look across the whole width.
void paint_title_row(Grid g, uint16_t row, uint16_t x, size_t width, const std::string& title, bool focused);

/// A line as a framed overlay's body line: its text and its runs of equal role.
chrome::BodyLine to_body_line(const BLine& line);

/// One clickable node id on screen; `len` counts characters.
struct NodeSpan {
  std::string node;
  uint16_t row = 0, col = 0;
  size_t len = 0;
  bool operator==(const NodeSpan&) const = default;
};

/// Whether a text has a node id's shape: 1-8 of [0-9a-z_], '-', 4-16 hex digits.
bool node_id_shaped(std::string_view s);

/// Starts collecting the node spans of a frame, dropping any unfinished collection.
void node_spans_begin();
/// Publishes the spans collected for the frame (none when collection was off).
void node_spans_end();
/// The node shown at (row, col) in the last published frame, if any.
std::optional<std::string> span_at(uint16_t row, uint16_t col);

}  // namespace jiv::client::backlog_style
