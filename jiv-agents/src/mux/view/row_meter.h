#pragma once
// The two small meters the boards draw beside an agent: its context use as a
// bar of eighths with the percentage, and its time up since a start.

#include <cstdint>
#include <optional>
#include <string>

namespace jiv::client::row_meter {

/// A bar `width` cells wide filled in eighths for `pct` (capped at 100), a space, and "{pct}%".
std::string ctx_meter_text(uint8_t pct, uint16_t width);
/// "-" without a start, else the time from `start` to `now` (0 when negative) as "{}d", "{}h", "{}m" or "{}s".
std::string up_cell(std::optional<uint64_t> start, uint64_t now);

}  // namespace jiv::client::row_meter
