#pragma once
// The Messages board painted over the screen below the top row: three
// scrolling panels and the footer of key hints.

#include <cstdint>
#include <optional>
#include <span>

#include "mux/messages/board.h"
#include "mux/settings/theme.h"
#include "mux/wire/records.h"

namespace jiv::client::messages_view {

/// Paints the open board into rows 1 to `rows` - 1 of `cells` at `now_secs`; the top row is the view's.
void paint_full(const Board& b, const theme::Theme& theme, std::span<proto::Cell> cells, std::uint16_t rows,
                std::uint16_t cols, std::uint64_t now_secs);

/// When the loop should next run the due rule: five seconds after the last
/// check while a document is shown, one second without one; none while a gather runs.
std::optional<Instant> next_check_at(const Board& b);

}  // namespace jiv::client::messages_view
