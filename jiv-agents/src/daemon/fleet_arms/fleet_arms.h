#pragma once
// The fleet arms: the daemon's periodic supervision jobs, built once when the
// fleet scope is shared. The main loop ticks them every 5 s; each arm gates its
// own period and skips while its previous run is still going, and the tick only
// hands due runs off, never doing an arm's work itself. Arms are one line each
// in the table of fleet_arms.cpp, in the fixed order of the tick.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/arm_gate/arm_gate.h"
#include "daemon/context/context.h"
#include "daemon/reap/retire_interval.h"

namespace jiv::daemon {

/// One periodic arm: its name, period and body (blocking; run off the loop).
/// An arm that waits its first period starts one period after the arms are
/// made, not at the first tick.
struct Arm {
  const char* name;
  std::chrono::seconds period;
  std::function<void(const Ctx& ctx)> run;
  bool waits_first_period = false;
  /// A period read afresh on every tick, in place of `period`.
  std::function<std::chrono::seconds()> period_now = nullptr;
};

/// The arms a daemon runs, in tick order, the retirement step reading and
/// refreshing its period through `retire_cell`.
std::vector<Arm> fleet_arms_for(const std::shared_ptr<gc::RetireIntervalCell>& retire_cell);

/// The same over an empty retire interval cell (300 s).
const std::vector<Arm>& fleet_arm_table();

/// The scheduler state of the arms.
class FleetArms {
 public:
  /// The daemon's arm set, its retire interval seeded from the configuration
  /// of the daemon's directory.
  explicit FleetArms(const DaemonOptions& options);
  /// Builds the set of `arms`, made at `created`; every arm that does not
  /// wait its first period is due at the first tick.
  FleetArms(const DaemonOptions& options, std::vector<Arm> arms,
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
