#pragma once
// Per-row passes over a whole graph split over a few threads.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace jiv::graph_store::slices {

/// From how many rows a pass of some microseconds a row is split.
inline constexpr size_t kSplitFrom = 512;
/// From how many rows a pass of about a microsecond a row is split: below it
/// the threads' start and join, late on a busy machine, cost more than they save.
inline constexpr size_t kLightSplitFrom = 2048;

/// Runs `f(begin, end)` over slices of [0, n) on a few threads. A whole graph
/// of thousands of rows is split; a small one runs on the calling thread. Each
/// slice must touch only its own indices, so the result does not depend on the
/// split.
template <class F>
void in_slices(size_t n, const F& f, size_t split_from = kSplitFrom) {
  constexpr size_t kMaxWorkers = 4;
  size_t workers =
      n >= split_from ? std::min<size_t>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency())) : 1;
  if (workers <= 1) {
    f(size_t{0}, n);
    return;
  }
  size_t width = (n + workers - 1) / workers;
  std::vector<std::thread> threads;
  for (size_t b = width; b < n; b += width) {
    size_t e = std::min(n, b + width);
    try {
      threads.emplace_back([&f, b, e] { f(b, e); });
    } catch (const std::system_error&) {
      f(b, e);  // no thread to be had: this slice runs here
    }
  }
  f(size_t{0}, std::min(n, width));
  for (auto& t : threads) t.join();
}

}  // namespace jiv::graph_store::slices
