#pragma once
// The one window frame every overlay is drawn in: a rounded box with a title in
// its top border, an optional header, a row of toggle chips, the body lines
// with their highlight, muted and per-character roles and clickable spans, an
// optional scrollbar, an optional footer and the "esc" close hints. The frame is
// laid out as lines of characters with a theme role each, then painted into the
// composed grid; the close hints painted in a frame are collected for the mouse.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mux/settings/theme.h"
#include "mux/wire/records.h"

namespace jiv::chrome {

using theme::Role;
using theme::RoleKind;

/// A clickable span of a line: -1 closes, -33 + i is chip i, 0 and above the caller's.
struct HitSpan {
  int64_t id = 0;
  uint16_t col = 0, width = 0;
  bool operator==(const HitSpan&) const = default;
};
inline constexpr int64_t kCloseId = -1;
inline constexpr int64_t chip_id(size_t i) { return -33 + static_cast<int64_t>(i); }

struct BodyLine {
  std::optional<std::pair<size_t, size_t>> highlight;  ///< (start, length) in characters
  std::string text;
  std::vector<std::tuple<size_t, size_t, Role>> spans;  ///< (start, length, role) in characters
  std::vector<HitSpan> hits;                            ///< columns from the text's first column
  Role role{RoleKind::Body};
  bool muted = false;
};

struct Chrome {
  std::string title;
  std::vector<std::pair<std::string, bool>> chips;
  std::optional<std::string> header, footer;
  bool compact = false;
  bool plain = false;
  bool close_hint = true;

  static Chrome make(std::string title, bool framed);
  Chrome& with_footer(std::string text) {
    footer = std::move(text);
    return *this;
  }
  /// The least inner width that shows everything but the body.
  size_t min_inner_w() const;
  /// The rows that are not body rows.
  size_t rows_overhead() const;
  /// The header and footer word-wrapped to `inner_w` where they are wider.
  Chrome& fit_to(size_t inner_w);
};

struct FramedLine {
  std::u32string text;
  std::vector<Role> roles;  ///< one per character
  std::vector<HitSpan> hits;  ///< columns from the line's first cell, the left border
};

struct Framed {
  std::vector<FramedLine> lines;
  size_t width = 0;  ///< the outer width, borders included
};

/// (offset, total rows, visible rows)
using Scroll = std::tuple<size_t, size_t, size_t>;

Framed frame(std::span<const BodyLine> body, const Chrome& chrome, size_t inner_w, std::optional<Scroll> scroll = {});
/// The same, taking the lines' hit spans instead of copying them.
Framed frame_taking(std::vector<BodyLine>&& body, const Chrome& chrome, size_t inner_w, std::optional<Scroll> scroll = {});

/// Writes a laid-out line at (row, col) of a grid, clipped to it.
void paint_line(std::span<proto::Cell> cells, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col,
                const std::u32string& text, std::span<const Role> roles, const theme::Theme& th);

/// Where a close hint was painted.
struct CloseSpan {
  uint16_t row = 0, col = 0, width = 0;
  bool operator==(const CloseSpan&) const = default;
};

/// Starts collecting this thread's close hints (an empty list).
void begin_close_spans();
/// Ends the collection and hands over what was collected.
std::vector<CloseSpan> take_close_spans();
/// A painted line's close hints; a later line covering an earlier one's hints on its row removes them.
void record_close_spans(uint16_t row, uint16_t start, uint16_t width, std::span<const HitSpan> hits, uint16_t screen_w);

}  // namespace jiv::chrome
