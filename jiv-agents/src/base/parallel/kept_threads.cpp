/*
 * Shares the items of one pass between the caller and detached threads that sleep between passes.
 * `in_turns` tries `in_kept_turns` and runs the items itself when that returns false. A pass is
 * set up under `mu`; `next` hands out each index once and `done` counts the finished ones.
 */
#include "base/parallel/kept_threads.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/parallel/internal/process_state.h"
#include "base/parallel/slices.h"

namespace jiv::slices {

namespace {

using internal::KeptThreads;

void serve(KeptThreads& k) {
  std::unique_lock<std::mutex> g(k.mu);
  for (;;) {
    k.wake.wait(g, [&] { return k.next < k.n; });
    const std::size_t i = k.next++;
    const auto* f = k.f;
    g.unlock();
    (*f)(i);
    g.lock();
    if (++k.done == k.n) k.finished.notify_one();
  }
}

void run_here(std::size_t n, const std::function<void(std::size_t)>& f) {
  for (std::size_t i = 0; i < n; ++i) f(i);
}

}  // namespace

bool in_kept_turns(std::size_t n, const std::function<void(std::size_t)>& f) {
  KeptThreads& k = internal::kept_threads();
  const pid_t owner = k.pid.load();
  if (owner != 0 && owner != ::getpid()) return false;  // a forked child: the threads stayed behind
  {
    std::lock_guard<std::mutex> g(k.mu);
    // A pass asked for inside `f` finds its own outer pass here; waiting for that to end would
    // deadlock.
    if (k.busy) return false;
    if (!k.counted) {
      k.wanted = static_cast<unsigned>(
          std::min<std::size_t>(kMostThreads, std::max(1u, std::thread::hardware_concurrency())) - 1);
      k.counted = true;
    }
    if (k.threads == 0) k.pid = ::getpid();
    while (k.threads < k.wanted) {
      try {
        std::thread([&k] { serve(k); }).detach();
      } catch (const std::system_error&) {
        break;  // no thread to be had: the items are taken by those there are
      }
      ++k.threads;
    }
    if (k.threads == 0) return false;
    k.busy = true;
    k.f = &f;
    k.n = n;
    k.next = 0;
    k.done = 0;
  }
  k.wake.notify_all();
  std::unique_lock<std::mutex> g(k.mu);
  while (k.next < k.n) {
    const std::size_t i = k.next++;
    g.unlock();
    f(i);
    g.lock();
    ++k.done;
  }
  // Threads may still be running `f`, which belongs to the caller, so returning earlier would
  // leave them a dangling pointer.
  k.finished.wait(g, [&] { return k.done == k.n; });
  k.f = nullptr;
  // With `n` and `next` both 0, a thread that wakes late finds nothing to take and sleeps again.
  k.n = k.next = k.done = 0;
  k.busy = false;
  return true;
}

void in_turns(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n < 2 || !in_kept_turns(n, f)) run_here(n, f);
}

}  // namespace jiv::slices
