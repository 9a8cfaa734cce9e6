#pragma once
// The graph store's side of backlog sharing: the share sits below the store
// (every open captures through it, every write publishes through it), so the
// store hands it the two things of its own it needs, its ordinary open and its
// arrival-order lock.

namespace jiv::backlog_share {
struct StoreAccess;
}

namespace jiv::graph_store {

/// The store's ordinary open and its lock, as backlog sharing takes them.
const backlog_share::StoreAccess& share_access();

}  // namespace jiv::graph_store
