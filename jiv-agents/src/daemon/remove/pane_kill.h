#pragma once
// Killing an agent's mux pane through the `jiv` program's pane kill.

#include <cstdint>
#include <string>

#include "base/result/result.h"

namespace jiv::pane_stop {

/// Runs `jiv mux pane kill --server <session> <pane id>` for at most 15 seconds:
/// true when the pane was killed, false when the mux says it was already gone,
/// else "mux pane kill failed to start: {}", "mux pane kill wait failed: {}",
/// "mux pane kill exited {}: {}" or "mux pane kill timed out".
Result<bool, std::string> run_mux_pane_kill(const std::string& session, uint64_t pane_id);

}  // namespace jiv::pane_stop
