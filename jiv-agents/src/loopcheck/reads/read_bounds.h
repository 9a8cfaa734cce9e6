#pragma once
// The fire's read budget: armed once per stop decision on its thread, it gives
// every outside read its time-out and refuses reads that no longer fit.

#include <chrono>
#include <cstdint>

namespace jiv::loopcheck::read_bounds {

using Ms = std::chrono::milliseconds;

/// Arms this thread's budget: the per-read time-out (0: 30 s), a deadline 50 s
/// from now, no margin.
void arm(std::uint64_t read_timeout_ms);
/// Arms with an explicit deadline; the clock is the monotonic one.
void arm_at(std::uint64_t read_timeout_ms, std::chrono::steady_clock::time_point deadline);
/// Keeps `margin_ms` back before the deadline (a lead fire keeps its drain time).
void set_margin(std::uint64_t margin_ms);
/// Back to the unarmed record.
void disarm();

/// The time-out of the next read; 1 ms (a refused read) once the budget is spent.
Ms stopgate_read_timeout();
/// `d` clamped to what is left of the fire, never below 250 ms.
Ms clamp_to_fire_deadline(Ms d);
/// The time-out of a queue drain, which may use the harness margin.
Ms stopgate_drain_timeout();
/// True when no more than the margin is left.
bool stopgate_pre_drain_spent();
/// What is left of the fire, and of the harness margin past it, in ms.
std::uint64_t stopgate_fire_remaining_ms();
std::uint64_t stopgate_harness_margin_remaining_ms();

}  // namespace jiv::loopcheck::read_bounds
