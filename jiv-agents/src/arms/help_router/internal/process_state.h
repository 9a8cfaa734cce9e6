#pragma once
// The help router arm's process-wide state.

#include <filesystem>

#include "arms/help_router/help_router_arm.h"

namespace jiv::help_router::arm::internal {

/// The daemon's one arm, made at its first tick over the daemon's directory:
/// its gate and the timer rows it has reminded live as long as the daemon.
Arm& daemon_arm(const std::filesystem::path& root);

}  // namespace jiv::help_router::arm::internal
