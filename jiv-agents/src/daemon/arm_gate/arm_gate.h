#pragma once
// The gate of one periodic arm. A tick asks it whether a run may start now; it
// answers yes at most once per period (start to start) and never while the
// previous run is still in flight. The caller hands the run's Guard to the
// run's body, whose end (return or throw) opens the gate again.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace jiv::daemon::arm_gate {

using Clock = std::chrono::steady_clock;

/// Clears the in-flight flag it holds when it is destroyed. Movable, so a run
/// can carry it onto whichever thread runs the body.
class Guard {
 public:
  explicit Guard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      finish();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { finish(); }

  /// Clears the flag now; later calls and the destructor do nothing.
  void finish() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class Gate {
 public:
  /// A gate with no last start (its first tick may run), or one whose last
  /// start is `last_start`: a backdated start, or the arm's creation for an arm
  /// that waits its first period.
  explicit Gate(std::optional<Clock::time_point> last_start = std::nullopt) : last_start_(last_start) {}

  /// The guard of a run that starts at `now`, recorded as the last start; none
  /// while less than `period` has passed since the last start or a run is in
  /// flight (which leaves the last start where it was).
  std::optional<Guard> try_start(Clock::time_point now, Clock::duration period);

  /// Whether a run is in flight.
  bool in_flight() const { return flag_->load(); }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> last_start_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace jiv::daemon::arm_gate
