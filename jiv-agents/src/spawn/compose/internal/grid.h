#pragma once
// The driver's injection of a grid candidate, apart so that its rules can be
// exercised without a route slot that picks from the capacity grid.

#include "spawn/compose/spawn_compose.h"

namespace jiv::spawn_compose::internal {

/// Injects the grid candidate's harness, model, effort, route and account into the seam.
void grid_step(Stage& stage, Seam& seam, const Json& grid);

}  // namespace jiv::spawn_compose::internal
