#pragma once
// The OpenCode harness's drivers in the spawn driver table.

#include "spawn/dispatch/spawn_run.h"

namespace jiv::spawn_run {

/// An OpenCode thread spawn: a new session on the agents home's serve daemon.
SpawnOutput opencode_thread_driver(const DriverCall& call);

/// A headless OpenCode spawn: one `opencode run` turn, with no row left behind.
SpawnOutput opencode_headless_driver(const DriverCall& call);

}  // namespace jiv::spawn_run
