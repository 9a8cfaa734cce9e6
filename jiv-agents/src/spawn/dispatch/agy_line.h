#pragma once
// The agy harness's line in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless agy spawn: one print-mode turn; no row is left behind.
SpawnOutput agy_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
