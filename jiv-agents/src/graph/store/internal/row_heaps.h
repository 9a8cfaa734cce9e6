#pragma once
// How the allocator grows its heaps while a graph's worth of rows is built.

namespace jiv::graph_store::row_heaps {

/// From now on in this process, each heap the allocator makes or grows is
/// made or grown by a large step at once instead of a page at a time.
/// Called before the whole graph is read from the tables; once per process.
void grow_in_large_steps();

}  // namespace jiv::graph_store::row_heaps
