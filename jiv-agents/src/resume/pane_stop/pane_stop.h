#pragma once
// Ending the process behind a pane-hosted row with proof: the stop target is
// resolved first, the pane that hosts it is killed through the mux, and only a
// process whose incarnation is proven is signalled (TERM, then KILL).

#include <cstdint>
#include <string>
#include <vector>

#include "resume/pane_stop/stop_target.h"

namespace jiv::pane_stop {

/// How a pane process stop ended.
struct PaneStop {
  std::string detail;      ///< every step noted, joined with "; ", then the outcome
  bool confirmed = false;  ///< the process is proven gone or the session proven stopped
};

/// The confirmed stop: "{notes}; pid {pid} gone".
PaneStop confirmed(const std::vector<std::string>& notes, uint32_t pid);

/// Stops the process of a pane-hosted row with the production seams.
PaneStop stop_pane_process_confirmed(const state::RegistryEntry& row);

/// Stops the process of a pane-hosted row through `seams`.
PaneStop stop_pane_process_confirmed_with(const state::RegistryEntry& row, const PaneStopSeams& seams);

}  // namespace jiv::pane_stop
