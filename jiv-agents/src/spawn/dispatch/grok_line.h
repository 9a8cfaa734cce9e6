#pragma once
// The Grok harness's line in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// A headless Grok spawn: one run whose command line the capability contract declares.
SpawnOutput grok_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
