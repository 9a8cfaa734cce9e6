#include "daemon/core/exit_decision.h"

namespace jiv::daemon {

bool ExitDecision::decide(const std::string& reason, const std::function<void()>& before) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (taken_) return false;
    taken_ = true;
  }
  // Published however `before` ends: the main thread waits for the decision,
  // and a cause whose journal lines failed has still ended the daemon.
  struct Publish {
    ExitDecision& d;
    const std::string& reason;
    ~Publish() {
      {
        std::lock_guard<std::mutex> lock(d.mu_);
        d.reason_ = reason;
        d.decided_.store(true, std::memory_order_release);
      }
      d.published_.notify_all();
    }
  } publish{*this, reason};
  // Outside the lock: the journal lines may take their store's retries, and a
  // second cause meanwhile only needs to learn that it came too late.
  if (before) before();
  return true;
}

void ExitDecision::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  published_.wait(lock, [this] { return decided_.load(std::memory_order_relaxed); });
}

std::string ExitDecision::reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decided_.load(std::memory_order_relaxed) ? reason_ : std::string();
}

}  // namespace jiv::daemon
