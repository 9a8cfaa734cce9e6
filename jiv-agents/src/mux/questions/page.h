#pragma once
// The question page: one question or pin in full over the whole screen (who
// asked, the options with their arguments, the recommendation and the risks),
// the key hint on the last two rows, and the notes box above it while the
// operator types. Question texts come from agents: they reach the grid only
// through the styled painters.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mux/questions/desk.h"
#include "mux/settings/theme.h"
#include "mux/styled/bline.h"
#include "mux/wire/records.h"

namespace jiv::client::questions {

/// The page's Markdown text at `now_secs` (the source `page_lines` renders).
std::string page_text(const Detail& d, std::uint64_t now_secs);
/// The page's lines wrapped at `width` columns.
std::vector<backlog_style::BLine> page_lines(const Detail& d, std::size_t width, std::uint64_t now_secs);
/// The wrap width of a screen `cols` wide: two less, at least 10.
std::size_t page_width(std::uint16_t cols);
/// The age of a question filed at `created_at`: minutes under an hour, hours after; empty when unreadable.
std::string age_text(const std::string& created_at, std::uint64_t now_secs);
/// The hint shown on the last two rows while no status replaces it.
std::string key_hint(const Detail& d);

/// Paints the open page into `cells` (`rows` × `cols`); false when no page is open.
bool draw_detail(const Desk& desk, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                 std::uint16_t cols);
/// The same at `now_secs`.
bool draw_detail_at(const Desk& desk, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                    std::uint16_t cols, std::uint64_t now_secs);

/// Where the notes box stands: its top row, left column, outer width and height.
struct BoxPlace {
  std::uint16_t top = 0, left = 0, width = 0, height = 0;
};
/// The box's shown lines ("❯ " and the text with its cursor, at most 3) for a box `width` wide.
std::vector<std::string> notes_box_lines(const std::string& input, std::size_t width);
/// The box's place on a screen of `rows` × `cols` for `shown` lines.
BoxPlace notes_box_place(std::uint16_t rows, std::uint16_t cols, std::size_t shown);
/// Draws the notes box of `d` (whose input is open).
void draw_notes_box(const Detail& d, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                    std::uint16_t cols);

}  // namespace jiv::client::questions
