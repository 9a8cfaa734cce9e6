#pragma once
// How the allocator grows its heaps while a graph's worth of rows is built.

namespace jiv::graph_store::row_heaps {

/// Called before the whole graph is read from the tables. At the process's
/// first such read, each heap the allocator makes or grows is from then on
/// made or grown by a large step at once instead of a page at a time; at its
/// second, the allocator's own small pad is back.
void grow_in_large_steps();

}  // namespace jiv::graph_store::row_heaps
