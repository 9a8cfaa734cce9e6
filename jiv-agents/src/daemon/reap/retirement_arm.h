#pragma once
// The daemon's retirement arm: one pass, in a fixed order, over what dead
// agents leave behind, then the interval of the next pass stored for the tick.
// The pass runs the sub-sweeps that exist today (the state-file reap, the
// unowned sweeps and the roster reap); the team reap, the GC sweep with its PR
// nudges, the idle build trees, the mux tab prune and the readout row join it
// with the GC sweep's run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "attribution/roster_reap/roster_reap.h"
#include "config/agents_config/agents_guard_settings.h"
#include "daemon/reap/orphan_sweep.h"
#include "daemon/reap/retire_interval.h"
#include "home/paths/paths.h"

namespace jiv::gc {

/// The roster reap as the arm is given it: agents home, configuration
/// directory, retire grace and roster scope.
using RosterSweep = std::function<roster_reap::RosterReapSummary(
    const paths::AgentsHome&, const std::filesystem::path&, std::uint64_t, agents_config::RosterScope)>;

/// What the tick hands one pass.
struct RetirementArmInputs {
  std::filesystem::path events_path;  ///< `events.jsonl` in the agents home
  std::filesystem::path config_dir;   ///< where the configuration files are looked up from
  paths::AgentsHome home;
  std::chrono::seconds interval{0};  ///< the interval in force when the pass started
  RosterSweep roster_sweep;
  std::shared_ptr<RetireIntervalCell> cell;
  SweepHost host;  ///< the machine as the orphan reap sees it
};

/// The roster reap applied, with the production removal effects.
roster_reap::RosterReapSummary production_roster_sweep(const paths::AgentsHome& home,
                                                       const std::filesystem::path& config_dir,
                                                       std::uint64_t retire_grace_secs,
                                                       agents_config::RosterScope scope);

/// One pass; a sub-sweep that fails or unwinds never stops the later ones.
void maybe_retirement_sweep(const RetirementArmInputs& inputs);

}  // namespace jiv::gc
