#pragma once
// The native harness's line in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless native harness spawn: a new session, its row, one turn of the program.
SpawnOutput jivane_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
