#pragma once
// The live caps of the `agents` table, with their defaults.

#include <cstdint>
#include <filesystem>

namespace jiv::agents_config {

/// `max_live` as a whole number (an optional "+"); 3 when absent, malformed, out of range or 0.
std::uint32_t max_live(const std::filesystem::path& cwd);
/// `max_live_per_territory` the same way; 4 when absent, malformed, out of range or 0.
std::uint32_t territory_max_live(const std::filesystem::path& cwd);

}  // namespace jiv::agents_config
