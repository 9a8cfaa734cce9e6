#pragma once
// The daemon's exit, decided once. The causes come from different threads (the
// stop signal's handler and the tick on the event loop's threads) while the main
// thread waits to leave the socket and journal the exit with its reason; the
// journal must tell one cause's story, and a lost socket must never read as a
// clean exit.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace jiv::daemon {

/// Which cause ended the daemon; the first cause to arrive wins.
class ExitDecision {
 public:
  /// Takes the exit for `reason` when no cause has taken it yet: runs `before`
  /// (the cause's journal lines), then publishes the reason and the decision
  /// together. False, with nothing run, for every cause after the first; a later
  /// cause does not wait for the first one's journal lines.
  bool decide(const std::string& reason, const std::function<void()>& before = {});

  /// True once the exit is decided; its reason is then readable.
  bool decided() const { return decided_.load(std::memory_order_acquire); }

  /// Blocks until the exit is decided.
  void wait() const;

  /// The reason of the decided exit; empty before it is decided.
  std::string reason() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable published_;
  bool taken_ = false;
  std::string reason_;
  std::atomic<bool> decided_{false};
};

}  // namespace jiv::daemon
