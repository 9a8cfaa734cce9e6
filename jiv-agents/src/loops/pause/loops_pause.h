#pragma once
// The loops-paused sentinel as a stopping loop reads it: a JSON file in the
// user's .jiv directory that holds every loop while it is current.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fleet/incident/fleet_incident.h"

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

/// The sentinel as read now: nothing pauses, a current pause (with its
/// "loops paused by …" text), or a sentinel that cannot be judged (with the
/// text that names it), which holds every loop as a pause does.
struct PauseClear {};
struct PausePaused {
  std::string description;
};
struct PauseCorrupt {
  std::string description;
};
using PauseState = std::variant<PauseClear, PausePaused, PauseCorrupt>;
PauseState read_state();

/// Whether dispatch may go on, and if not, what holds it.
struct NotPaused {};
struct LoopsPaused {
  std::string description;
};
struct FleetStopped {
  std::string reason;
  std::uint64_t generation = 0;
};
struct FleetUnreadable {
  std::string error;
};
using DispatchPause = std::variant<NotPaused, LoopsPaused, FleetStopped, FleetUnreadable>;

/// The sentinel first, then the fleet verdict as given (the caller has already
/// asked it for the scope that matters).
DispatchPause combine(const PauseState& state, const fleet_incident::Verdict& fleet);

/// `combine` of the sentinel and the agents home's fleet breaker, where a stop
/// counts only when it holds "spawns".
DispatchPause dispatch_pause();

/// True while the loops-paused sentinel holds (paused or corrupt, not expired or
/// clear) or the fleet incident breaker holds the spawns scope or cannot be read.
bool is_paused();

}  // namespace jiv::loops_pause
