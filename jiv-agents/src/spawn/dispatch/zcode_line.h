#pragma once
// The zcode harness's line in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless zcode spawn: the first turn, then the agent's row.
SpawnOutput zcode_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
