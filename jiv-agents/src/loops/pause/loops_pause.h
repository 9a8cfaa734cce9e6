#pragma once
// The loops-paused sentinel as a stopping loop reads it: a JSON file in the
// user's .jiv directory that holds every loop while it is current.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::loops_pause {

/// What a loop's pause is weighed for: its identities, node, territory and checkout.
struct Subject {
  std::vector<std::string> identities;
  std::optional<std::string> node, territory;
  std::filesystem::path cwd;
};

/// The sentinel's path; none when the user has no home.
std::optional<std::filesystem::path> sentinel_path();

/// The message a paused loop gets ("loops paused by {who}[: {reason}]", or the
/// corrupt-sentinel text), or none while nothing pauses it.
std::optional<std::string> pause_message(const Subject& subject);

/// True while the loops-paused sentinel holds (paused or corrupt, not expired or
/// clear) or the fleet incident breaker holds the spawns scope or cannot be read.
bool is_paused();

}  // namespace jiv::loops_pause
