#pragma once
// Passes over many rows split over a few threads, batches worked while the
// next are filled, and whole passes run beside one another.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace jiv::slices {

/// Runs `f(i)` for each i in [0, n) as `in_turns` does, and true, when the
/// threads the process keeps are free; false, with nothing run, when another
/// pass holds them or none can be had.
bool in_kept_turns(size_t n, const std::function<void(size_t)>& f);

/// The most threads `in_slices` runs a pass on, the calling one among them.
inline constexpr size_t kMostThreads = 7;
/// From how many rows a pass of some microseconds a row is split.
inline constexpr size_t kSplitFrom = 512;
/// From how many rows a pass of about a microsecond a row is split: below it
/// the threads' start and join, late on a busy machine, cost more than they save.
inline constexpr size_t kLightSplitFrom = 2048;

/// Runs `f(begin, end)` over slices of [0, n) on a few threads. Thousands of
/// rows are split; a few run on the calling thread. Each slice must touch only
/// its own indices, so the result does not depend on the split; `f` must not
/// throw (it may run on a thread of its own). With `n` at most `kMostThreads`
/// and the processors, each index is a slice of its own.
template <class F>
void in_slices(size_t n, const F& f, size_t split_from = kSplitFrom) {
  size_t workers =
      n >= split_from ? std::min<size_t>(kMostThreads, std::max(1u, std::thread::hardware_concurrency())) : 1;
  if (workers <= 1) {
    f(size_t{0}, n);
    return;
  }
  size_t width = (n + workers - 1) / workers;
  const size_t count = (n + width - 1) / width;
  if (in_kept_turns(count, [&f, width, n](size_t k) { f(k * width, std::min(n, (k + 1) * width)); })) return;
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

/// Batches that `fill` makes one after another on the calling thread (a reader
/// that only one thread may step), each handed to `work` while the next ones
/// are still being filled. `fill(batch)` fills an empty batch and returns false
/// once there is nothing more to fill (that batch is then dropped). Once
/// `split_after` batches are filled, up to six threads work the batches as
/// they come; the calling thread works what is left once filling is over, and
/// a short run is worked there alone. Each batch is worked once, touching only
/// itself; the batches come back in the order they were filled. `work` must
/// not throw (it may run on a thread of its own), and `split_after` is at least 1.
template <class Batch, class Fill, class Work>
std::deque<Batch> as_filled(const Fill& fill, const Work& work, size_t split_after) {
  constexpr size_t kMaxHelpers = 6;
  std::deque<Batch> batches;  // grown by the caller only; a batch stays in place as it grows
  std::mutex mu;
  std::condition_variable more;
  size_t filled = 0, next = 0;
  bool over = false;
  // Works the filled batches not yet taken; with `wait`, waits for more until filling is over.
  auto work_batches = [&](bool wait) {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock<std::mutex> g(mu);
        if (wait) more.wait(g, [&] { return next < filled || over; });
        if (next == filled) return;
        b = &batches[next++];
      }
      work(*b);
    }
  };
  std::vector<std::thread> helpers;
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      over = true;
    }
    more.notify_all();
    work_batches(false);
    for (auto& t : helpers) t.join();
  };
  const size_t helper_count =
      std::min<size_t>(kMaxHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
  try {
    for (;;) {
      Batch batch;
      if (!fill(batch)) break;
      {
        std::lock_guard<std::mutex> g(mu);
        batches.push_back(std::move(batch));
        ++filled;
      }
      more.notify_one();
      if (filled == split_after)
        for (size_t i = 0; i < helper_count; ++i) {
          try {
            helpers.emplace_back([&] { work_batches(true); });
          } catch (const std::system_error&) {
            break;  // no thread to be had: the calling thread works the batches once filled
          }
        }
    }
  } catch (...) {
    // The helpers still hold the batches: they finish before the failure goes on.
    finish();
    throw;
  }
  finish();
  return batches;
}

/// A task that runs on a thread of its own when asked to, else on the calling
/// thread at `wait`; a started thread is joined before the task goes out of scope.
class BesideTask {
 public:
  BesideTask(std::function<void()> task, bool threaded) : task_(std::move(task)) {
    if (!threaded) return;
    try {
      thread_.emplace(task_);
    } catch (const std::system_error&) {
      // No thread to be had: the task runs at `wait`.
    }
  }
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;
  ~BesideTask() {
    if (thread_) thread_->join();
  }
  /// Returns once the task has run (running it here when no thread did).
  void wait() {
    if (thread_) {
      thread_->join();
      thread_.reset();
    } else if (!done_) {
      task_();
    }
    done_ = true;
  }

 private:
  std::function<void()> task_;
  std::optional<std::thread> thread_;
  bool done_ = false;
};

}  // namespace jiv::slices
