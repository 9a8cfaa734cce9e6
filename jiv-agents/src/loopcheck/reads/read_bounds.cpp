/*
 * Keeps one budget record per thread and works out each time-out from it and the monotonic clock.
 * Arming replaces the whole record, so a margin has to be set after arm or arm_at. Without a
 * deadline nothing counts as spent and reads get the plain per-read time-out.
 */
#include "loopcheck/reads/read_bounds.h"

#include <algorithm>
#include <optional>

namespace jiv::loopcheck::read_bounds {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Ms kDefaultRead{30000};
constexpr Ms kFireSpan{50000};
constexpr Ms kHarnessMargin{8000};
constexpr Ms kDrainCap{5000};
constexpr Ms kFloor{250};
constexpr Ms kSpent{1};

struct Record {
  std::uint64_t read_timeout_ms = 0;
  std::optional<Clock::time_point> fire_deadline;
  std::uint64_t margin_ms = 0;
};

thread_local Record g_reads;

Ms per_read() { return g_reads.read_timeout_ms == 0 ? kDefaultRead : Ms(g_reads.read_timeout_ms); }

Ms left_until(Clock::time_point t) {
  auto now = Clock::now();
  return now >= t ? Ms(0) : std::chrono::duration_cast<Ms>(t - now);
}

// Both helpers dereference the deadline, so callers check that it is set first.
Ms left() { return left_until(*g_reads.fire_deadline); }
Ms harness_left() { return left_until(*g_reads.fire_deadline + kHarnessMargin); }

}  // namespace

void arm(std::uint64_t read_timeout_ms) { arm_at(read_timeout_ms, Clock::now() + kFireSpan); }

void arm_at(std::uint64_t read_timeout_ms, Clock::time_point deadline) {
  g_reads = Record{read_timeout_ms, deadline, 0};
}

void set_margin(std::uint64_t margin_ms) { g_reads.margin_ms = margin_ms; }

void disarm() { g_reads = Record{}; }

Ms stopgate_read_timeout() {
  if (!g_reads.fire_deadline) return per_read();
  Ms l = left();
  Ms margin(static_cast<Ms::rep>(g_reads.margin_ms));
  // With a margin of 2000 ms, 3000 ms left allows at most 1000, and 2000 left is already spent.
  if (l <= margin) return kSpent;
  return std::min(per_read(), l - margin);
}

Ms clamp_to_fire_deadline(Ms d) {
  if (!g_reads.fire_deadline) return d;
  return std::max(std::min(d, left()), kFloor);
}

Ms stopgate_drain_timeout() {
  if (!g_reads.fire_deadline) return per_read();
  // A configured time-out is cut to what is left. Without one, the drain may run past the
  // deadline: with 1000 ms left, the harness has 9000, capped to 5000, so the drain gets 5000.
  Ms d = g_reads.read_timeout_ms != 0 ? std::min(Ms(g_reads.read_timeout_ms), left())
                                      : std::max(left(), std::min(harness_left(), kDrainCap));
  return std::max(d, kFloor);
}

bool stopgate_pre_drain_spent() {
  return g_reads.fire_deadline && left() <= Ms(static_cast<Ms::rep>(g_reads.margin_ms));
}

std::uint64_t stopgate_fire_remaining_ms() {
  return g_reads.fire_deadline ? static_cast<std::uint64_t>(left().count()) : 0;
}

std::uint64_t stopgate_harness_margin_remaining_ms() {
  return g_reads.fire_deadline ? static_cast<std::uint64_t>(harness_left().count()) : 0;
}

}  // namespace jiv::loopcheck::read_bounds
