#pragma once
// The Gemini harness's line in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless Gemini spawn: one new-session turn, registered for its length and torn down.
SpawnOutput gemini_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
