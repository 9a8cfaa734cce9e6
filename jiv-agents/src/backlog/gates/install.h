#pragma once
// Fills the graph store's four gate slots with the backlog's gates: every
// program that writes node rows calls `install` where it wires itself, so that
// every verb and door of it meets the same gates.

namespace jiv::backlog::gates {

/// The title gate, the epic cap, the idea cap and the done-evidence gate, each
/// with the rule that lets a write whose moved rows cannot trip it skip the
/// pass over the whole rows.
void install();

}  // namespace jiv::backlog::gates
