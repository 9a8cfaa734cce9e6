#pragma once
// The daemon's retirement arm: one pass, in a fixed order, over what dead
// agents leave behind (state files, teams, the GC sweep and its PR nudges, the
// unowned sweeps, the roster, idle cargo build trees and empty mux tabs), then
// one readout row that sums it up, one `retire_holds` event when the GC sweep
// held sessions back, and the interval of the next pass stored for the tick.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attribution/reap_text/reap_text.h"
#include "attribution/roster_reap/roster_reap.h"
#include "config/agents_config/agents_guard_settings.h"
#include "daemon/reap/orphan_sweep.h"
#include "daemon/reap/retire_interval.h"
#include "gc/sweep/summary.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "teams/team_reap/team_reap.h"

namespace jiv::gc {

/// The registry's rows as one pass read them, or why they could not be read.
struct RegistrySnapshot {
  std::optional<std::vector<state::RegistryEntry>> rows;
  std::string error;  ///< when `rows` is none
  std::uint32_t schema_version = 0;  ///< the schema the rows were written at
  std::optional<std::int64_t> revision;  ///< the store's revision they were read at
};

/// Reads and decodes the registry of `home` once.
RegistrySnapshot read_registry_snapshot(const paths::AgentsHome& home);

/// Reads the registry again unless the store still holds the revision
/// `snapshot` was read at: a step after one that may have written it (this
/// pass or anyone else) sees the rows its own read would have given.
void refresh_registry_snapshot(const paths::AgentsHome& home, RegistrySnapshot& snapshot);

/// The team reap as the arm is given it: agents home, configuration directory
/// and the pass's registry rows.
using TeamSweep =
    std::function<team_reap::TeamReap(const paths::AgentsHome&, const std::filesystem::path&, const RegistrySnapshot&)>;

/// The roster reap as the arm is given it: agents home, configuration
/// directory, retire grace, roster scope and the pass's registry rows, handed
/// over (the last sweep to judge them).
using RosterSweep =
    std::function<roster_reap::RosterReapSummary(const paths::AgentsHome&, const std::filesystem::path&, std::uint64_t,
                                                 agents_config::RosterScope, RegistrySnapshot)>;

/// The GC sweep as the arm runs it: agents home, emitter, retire grace,
/// receipt retention in days and the pass's registry rows.
using GcSweep = std::function<gc_sweep::GcSummary(const paths::AgentsHome&, const events::EventEmitter&, std::uint64_t,
                                                  std::uint64_t, const RegistrySnapshot&)>;

/// The prune of empty mux tabs from the configuration directory, applied.
using MuxTabSweep = std::function<reap_render::MuxSweep(const std::filesystem::path&)>;

/// What the tick hands one pass.
struct RetirementArmInputs {
  std::filesystem::path events_path;  ///< `events.jsonl` in the agents home
  std::filesystem::path config_dir;   ///< where the configuration files are looked up from
  paths::AgentsHome home;
  std::chrono::seconds interval{0};  ///< the interval in force when the pass started
  TeamSweep team_sweep;
  RosterSweep roster_sweep;
  GcSweep gc_sweep;
  MuxTabSweep mux_sweep;
  std::shared_ptr<RetireIntervalCell> cell;
  SweepHost host;  ///< the machine as the orphan reap sees it
};

/// The team reap applied.
team_reap::TeamReap production_team_sweep(const paths::AgentsHome& home, const std::filesystem::path& config_dir);

/// The team reap applied over the pass's registry rows; one that could not be
/// read is left to the sweep's own read, which reports it.
team_reap::TeamReap production_team_sweep_over(const paths::AgentsHome& home, const std::filesystem::path& config_dir,
                                               const RegistrySnapshot& registry);

/// The GC sweep applied over the pass's registry rows; one that could not be
/// read is left to the sweep's own read, which reports it.
gc_sweep::GcSummary production_gc_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                        std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days,
                                        const RegistrySnapshot& registry);

/// The roster reap applied, with the production removal effects.
roster_reap::RosterReapSummary production_roster_sweep(const paths::AgentsHome& home,
                                                       const std::filesystem::path& config_dir,
                                                       std::uint64_t retire_grace_secs,
                                                       agents_config::RosterScope scope,
                                                       RegistrySnapshot registry);

/// What the build trees read of registry rows: one row per distinct directory
/// (project root, else working directory) with only those two fields, so the
/// rows can be handed to the roster and the trees still find the same roots.
std::vector<state::RegistryEntry> build_tree_rows(const std::vector<state::RegistryEntry>& rows);

/// The mux's prune of empty tabs, applied, used shells left alone.
reap_render::MuxSweep production_mux_sweep(const std::filesystem::path& config_dir);

/// The daemon's inputs: the production sweeps over `home`, the interval read
/// from `cell` now.
RetirementArmInputs production_inputs(const paths::AgentsHome& home, const std::filesystem::path& config_dir,
                                      std::shared_ptr<RetireIntervalCell> cell);

/// The build trees' reclaim summed over the registry's repository roots.
struct BuildsReclaim {
  std::uint64_t reclaimed = 0;
  std::uint64_t bytes = 0;
  bool unread = false;  ///< some root's reclaim could not read what it needed
};

/// The readout's detail line: "roster={} {} {} {} held={}".
std::string retire_detail(agents_config::RosterScope scope, const std::optional<roster_reap::RosterReapSummary>& roster,
                          const std::optional<reap_render::MuxSweep>& mux,
                          const std::optional<team_reap::TeamReap>& teams, const BuildsReclaim& builds,
                          std::size_t holds);

/// The readout's skip reason: none once anything acted, else why nothing did.
std::optional<std::string> retire_skip_reason(std::uint64_t acted, const gc_sweep::GcSummary& gc);

/// One pass; a sub-sweep that fails or unwinds never stops the later ones.
void maybe_retirement_sweep(const RetirementArmInputs& inputs);

}  // namespace jiv::gc
