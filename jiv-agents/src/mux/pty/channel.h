#pragma once
// The bounded queues between pane threads and the server. Every queue has room
// for a fixed number of entries: a reader that finds the server's queue full waits
// (back-pressure stops reading the terminal), the server never waits on a pane.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace jiv::mux_pty {

/// While one lives on a thread, the pane writers that thread queues input for
/// are woken when it ends, in the order they were queued to, not as each input
/// is queued: the server's loop answers the request that typed the input first,
/// so the asker is not kept waiting behind a writer thread's wake-up.
class LaterWakes {
 public:
  LaterWakes() : outer_(current()) { current() = this; }
  ~LaterWakes() {
    current() = outer_;
    for (auto& wake : wakes_) wake();
  }
  LaterWakes(const LaterWakes&) = delete;
  LaterWakes& operator=(const LaterWakes&) = delete;

  /// True when one lives on this thread.
  static bool active() { return current() != nullptr; }
  /// Kept for the end of the innermost one on this thread; run now when there is none.
  static void add(std::function<void()> wake) {
    if (LaterWakes* later = current())
      later->wakes_.push_back(std::move(wake));
    else
      wake();
  }

 private:
  static LaterWakes*& current() {
    static thread_local LaterWakes* here = nullptr;
    return here;
  }
  LaterWakes* outer_;
  std::vector<std::function<void()>> wakes_;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Offer { queued, full, closed };

  /// Queues without waiting; with `tell` false the receiver is not woken (see `send`).
  Offer offer(T v, bool tell = true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::closed;
      if (items_.size() >= capacity_) return Offer::full;
      items_.push_back(std::move(v));
    }
    if (tell) wake();
    return Offer::queued;
  }
  /// As `offer`, for entries that are runs of bytes: a full queue takes `v` onto
  /// the end of its last entry while that entry stays within `most` bytes (two
  /// runs queued back to back are written as one), and refuses it past that.
  Offer offer_joined(T v, std::size_t most, bool tell = true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::closed;
      if (items_.size() < capacity_)
        items_.push_back(std::move(v));
      else if (!items_.empty() && items_.back().size() + v.size() <= most)
        items_.back().append(v);
      else
        return Offer::full;
    }
    if (tell) wake();
    return Offer::queued;
  }
  /// Queues, waiting while the queue is full; false once it is closed. With
  /// `tell` false the receiver is not woken for this entry: the sender calls
  /// `tell_receiver` once it has queued what belongs together. A sender that
  /// must wait for room wakes the receiver first.
  bool send(T v, bool tell = true) {
    {
      std::unique_lock lock(mu_);
      if (!closed_ && items_.size() >= capacity_) {
        lock.unlock();
        wake();
        lock.lock();
      }
      room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    if (tell) wake();
    return true;
  }
  /// Wakes the receiver for what was queued without waking it.
  void tell_receiver() { wake(); }
  /// The next entry, waiting for one; none once closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }
  /// The next entry if there is one.
  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    return take(lock);
  }
  /// Ends the queue: later sends fail, waiting ones return, entries already queued stay readable.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    wake();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  /// Called after every queued entry and on close: how a loop that waits on
  /// several sources hears of this one.
  /// Once it returns, no wake runs the callback it replaced, so the callback's
  /// owner may go.
  void on_ready(std::function<void()> f) {
    std::unique_lock lock(mu_);
    notify_ = std::move(f);
    // Wakes that took the old callback before the swap may still be in it; they
    // are short, and this runs only when an owner comes or goes.
    while (calling_.load(std::memory_order_acquire) != 0) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return v;
  }
  void wake() {
    ready_.notify_one();
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (!notify_) return;
      f = notify_;
      calling_.fetch_add(1, std::memory_order_relaxed);
    }
    // Called without the lock, so the callback may take locks of its own.
    f();
    calling_.fetch_sub(1, std::memory_order_release);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> notify_;
  std::atomic<std::size_t> calling_{0};  ///< wakes running a callback now
};

/// Queues `v` without waiting; its receiver is woken at the end of this
/// thread's `LaterWakes`, or at once when there is none. With `join_up_to`, a
/// full queue of byte runs joins `v` to its last entry (`offer_joined`).
template <class T>
typename BoundedQueue<T>::Offer offer_waking_later(const std::shared_ptr<BoundedQueue<T>>& queue, T v,
                                                   std::size_t join_up_to = 0) {
  const bool later = LaterWakes::active();
  typename BoundedQueue<T>::Offer r;
  if constexpr (std::is_same_v<T, std::string>)
    r = join_up_to ? queue->offer_joined(std::move(v), join_up_to, !later) : queue->offer(std::move(v), !later);
  else
    r = queue->offer(std::move(v), !later);
  if (later && r == BoundedQueue<T>::Offer::queued) LaterWakes::add([queue] { queue->tell_receiver(); });
  return r;
}

/// One message from a pane: program output, or the size a keeper applied.
struct PaneChunk {
  enum Kind { Output, Size } kind = Output;
  std::string bytes;
  uint16_t rows = 0, cols = 0;
};

using OutputQueue = BoundedQueue<std::pair<uint64_t, PaneChunk>>;
using ExitQueue = BoundedQueue<uint64_t>;

/// The server's two pane channels: output (room for 256) and exit notices (64).
struct PaneChannels {
  std::shared_ptr<OutputQueue> output = std::make_shared<OutputQueue>(256);
  std::shared_ptr<ExitQueue> exits = std::make_shared<ExitQueue>(64);
};

}  // namespace jiv::mux_pty
