#pragma once
// What the retirement arm clears away that no registry row owns any more:
// orphaned processes and stale single-flight records (the unowned sweeps), and
// stale claim, lock and PR-status cache files (the state-file reap).

#include <cstdint>
#include <filesystem>

#include "daemon/reap/orphan_sweep.h"
#include "gc/sweep/state_reap.h"
#include "home/paths/paths.h"

namespace jiv::events {
class EventEmitter;
}

namespace jiv::gc {

/// The orphan reap at `agents.orphan_reap_after_seconds` (5,400 s) with the
/// registry's pids and the reap of orphaned test binaries, then the prune of single-flight records under the global
/// claims root; returns how many records the prune removed.
uint64_t unowned_sweeps(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                        const std::filesystem::path& config_dir, const SweepHost& host = {});

/// The same over the registry's pids already read (none when it could not be).
uint64_t unowned_sweeps(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                        const std::filesystem::path& config_dir, const SweepHost& host,
                        const std::optional<std::vector<uint32_t>>& live_pids);

/// The state-file reap of `config_dir` in apply mode, journaled as one
/// `state_reap` event (a journal failure is ignored); returns its report.
gc_sweep::StateFilesReapSummary state_file_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                                 const std::filesystem::path& config_dir);

/// The `state_reap` event's data: the five row positions, one row per family in
/// a fixed order, the totals and the skip reason.
json_text::Json state_reap_data(const gc_sweep::StateFilesReapSummary& report);

}  // namespace jiv::gc
