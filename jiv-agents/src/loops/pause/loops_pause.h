#pragma once
// The loops-paused sentinel's place, and the message a stopping loop is given
// while the sentinel, the fleet breaker or the build slot holds it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The pause state (`read_state`, `combine`, `dispatch_pause`, `is_paused`) that
// the message stands on; its callers reach it through this header too.
#include "loops/pause/pause_state.h"

namespace jiv::loops_pause {

/// What a loop's pause is weighed for: its identities, node, territory and checkout.
struct Subject {
  std::vector<std::string> identities;
  std::optional<std::string> node, territory;
  std::filesystem::path cwd;
};

/// The sentinel's path; none when the user has no home.
std::optional<std::filesystem::path> sentinel_path();

/// The message a held loop gets: the pause of the sentinel and of the breaker's
/// "loops" verdict for the subject, else the build hold of its checkout; none
/// while nothing holds it.
std::optional<std::string> pause_message(const Subject& subject);

}  // namespace jiv::loops_pause
