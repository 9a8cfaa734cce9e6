#include "graph/store/internal/row_heaps.h"

#include <malloc.h>

#include <atomic>

namespace jiv::graph_store::row_heaps {

namespace {

// Enough for a thread's share of the rows of a large graph in one step; the
// allocator makes a thread's heap at most 64 MiB anyway.
constexpr int kStep = 64 * 1024 * 1024;
// The allocator's own pad, which a process that goes on reading gets back.
constexpr int kDefaultPad = 128 * 1024;

}  // namespace

// A graph's rows are built and copied on several threads at once (the table
// loaders, each pass over the whole set), and each thread allocates from a
// heap of its own. Left alone, the allocator grows such a heap by the page as
// it fills, and each growth is a system call that takes the process's
// address-space lock for writing, which every other thread's page faults then
// wait for: a fresh process writing a graph of 10,000 nodes made some 40,000
// of them, a third of its processor time. With a top pad the allocator makes
// each heap that much larger at once (the main heap grows in such steps too).
// Only address space is set aside: a page is still filled only once used. What
// it costs is memory freed at a heap's top: it goes back to the system only
// beyond the pad. So only a process's first whole read has it: a one-shot
// verb's, which ends soon after; a process that reads the graph again lives on
// (the export copy is kept from the second read on too), and its heaps are
// trimmed as before.
void grow_in_large_steps() {
  static std::atomic<int> reads{0};
  int n = reads.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) ::mallopt(M_TOP_PAD, kStep);
  if (n == 1) ::mallopt(M_TOP_PAD, kDefaultPad);
}

}  // namespace jiv::graph_store::row_heaps
