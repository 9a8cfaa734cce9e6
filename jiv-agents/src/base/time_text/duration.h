#pragma once
// The short duration form of command-line flags such as `--since 24h`: an
// unsigned count and one unit letter.

#include <cstdint>
#include <optional>
#include <string_view>

namespace jiv::duration {

/// Seconds of "30m", "2d", "+5s"; none for a bare unit, a missing or unknown
/// unit, a sign other than one leading "+", or a product past 64 bits.
std::optional<std::uint64_t> parse_duration_secs(std::string_view text);

}  // namespace jiv::duration
