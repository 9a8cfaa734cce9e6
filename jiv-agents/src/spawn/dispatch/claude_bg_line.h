#pragma once
// The Claude harness's background driver in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A Claude spawn on the background substrate: `claude --bg` under Claude's supervisor.
SpawnOutput claude_bg_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
