#pragma once
// The backlog side of a spawn's directory: the node the request names, looked up
// in the graph store, for the spawn paths that run in-process and through the daemon.

#include "spawn/dispatch/spawn_cwd.h"

namespace jiv::routing {

/// The node rule over the default graph, for requests without their own directory choice.
spawn_cwd::NodeLookup node_seed_lookup();

}  // namespace jiv::routing
