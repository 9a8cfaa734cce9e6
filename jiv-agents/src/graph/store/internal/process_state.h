#pragma once
// Process-wide state of the graph store, all in one place. Everything else in
// the area reads the store and the file system afresh on every call.

#include "store/store_conn/kept_conn.h"

namespace jiv::graph_store::internal {

/// The write connection the last graph write of this process left open for the
/// next one, taken by whichever thread writes next: a process writes one graph
/// almost always, so one is kept.
store_conn::KeptConns& kept_writer();

}  // namespace jiv::graph_store::internal
