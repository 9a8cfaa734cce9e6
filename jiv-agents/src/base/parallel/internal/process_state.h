#pragma once
// Process-wide state of the parallel area, all in one place.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace jiv::slices::internal {

/// The threads `in_turns` keeps asleep between its passes, and the one pass
/// they serve. Kept because a thread that has slept is woken in time on a busy
/// machine, where a thread just started can wait milliseconds for a processor.
/// Made once and never destroyed: the threads wait on it until the process ends.
struct KeptThreads {
  std::mutex mu;
  std::condition_variable wake;      // an item to take
  std::condition_variable finished;  // the pass's last item done
  const std::function<void(std::size_t)>* f = nullptr;
  std::size_t n = 0, next = 0, done = 0;
  bool busy = false;  // a pass is being made
  unsigned threads = 0;
  unsigned wanted = 0;  // how many to keep, fixed at the first pass
  bool counted = false;
  /// The process the threads run in, read before the lock: a forked child has
  /// no threads, and its copy of the lock may be held by a thread it lacks.
  std::atomic<pid_t> pid{0};
};
KeptThreads& kept_threads();

}  // namespace jiv::slices::internal
