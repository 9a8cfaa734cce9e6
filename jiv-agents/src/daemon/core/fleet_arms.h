#pragma once
// The fleet arms: the daemon's periodic supervision jobs. The main loop ticks
// them every 5 s; each arm gates its own period and skips while its previous
// run is still going. Arms are one line each in the table of fleet_arms.cpp,
// in the fixed order of the tick.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/arm_gate/arm_gate.h"
#include "daemon/context/context.h"

namespace jiv::daemon {

/// One periodic arm: its name, period and body (blocking; run off the loop).
/// An arm that waits its first period starts one period after the arms are
/// made, not at the first tick.
struct Arm {
  const char* name;
  std::chrono::seconds period;
  void (*run)(const Ctx& ctx);
  bool waits_first_period = false;
};

/// The arms a daemon runs, in tick order.
const std::vector<Arm>& fleet_arm_table();

/// The scheduler state of the arms.
class FleetArms {
 public:
  /// Builds the set of arms from the table, made at `created`; every arm that
  /// does not wait its first period is due at the first tick.
  FleetArms(const DaemonOptions& options, std::vector<Arm> arms = fleet_arm_table(),
            std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now());
  /// One scheduler tick: starts every due arm that is not still running.
  void tick(const std::shared_ptr<const Ctx>& ctx, const std::function<void(std::function<void()>)>& spawn);
  /// The tick at a given instant.
  void tick_at(std::chrono::steady_clock::time_point now, const std::shared_ptr<const Ctx>& ctx,
               const std::function<void(std::function<void()>)>& spawn);
  /// The number of arms.
  size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    Arm arm;
    std::unique_ptr<arm_gate::Gate> gate;
  };
  std::vector<Slot> slots_;
};

}  // namespace jiv::daemon
