#pragma once
// The Codex harness's headless line in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless Codex spawn: the shared app-server ensured (a failure only
/// degrades the receipt), then one exchange, registered for its length.
SpawnOutput codex_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
