#pragma once
// Calls for help in a stopping turn. The stop decision hands every turn here
// before it decides; what is found is journaled, never decided on. This build
// reads no help markers, so nothing is found and nothing is journaled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::distress {

/// What a scan found: the help class and how many markers.
struct Found {
  std::string help_class;
  std::uint64_t count = 0;
};

/// Reads the stopping turn for help and result-blocked markers and journals each
/// content once; none found in this build.
std::optional<Found> scan_and_emit(const std::filesystem::path& events, const std::filesystem::path& global_events,
                                   const std::filesystem::path& cwd, std::string_view session_id,
                                   const std::optional<std::string>& node, const std::optional<std::string>& harness,
                                   const std::filesystem::path& transcript,
                                   const std::optional<std::string>& last_message);

}  // namespace jiv::distress
