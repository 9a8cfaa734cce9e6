#pragma once
// The machine watch's reading pattern matched by hand, for the ASCII details
// the watch writes: its pattern has one way to match at each place it could
// start, so a left-to-right read finds what the regex finds.

#include <array>
#include <optional>
#include <string_view>

namespace jiv::fleet_load::internal {

/// The pattern's eight groups, in order.
using ReadingGroups = std::array<std::string_view, 8>;

/// The groups of the leftmost match in `text`; none when there is none. Only
/// for text of ASCII bytes, where `\d` and `\w` mean what they mean in ASCII.
std::optional<ReadingGroups> match_reading_ascii(std::string_view text);

/// Whether every byte of `text` is ASCII.
bool all_ascii(std::string_view text);

}  // namespace jiv::fleet_load::internal
