#pragma once
// The Claude harness's drivers in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless Claude spawn: one `claude -p` turn, its output passed through.
SpawnOutput claude_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
