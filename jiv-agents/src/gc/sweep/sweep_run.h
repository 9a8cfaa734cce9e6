#pragma once
// One sweep over the agent registry: old reap receipts expired first, then
// every row weighed on the evidence the system holds about its session and
// kept, held or retired. No failed read ever counts as evidence that a
// session ended or aged; it keeps the row and is reported.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gc/sweep/decision.h"
#include "gc/sweep/graph_view.h"
#include "gc/sweep/release.h"
#include "gc/sweep/retire_commit.h"
#include "gc/sweep/retire_stage.h"
#include "gc/sweep/summary.h"

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}

namespace jiv::gc_sweep {

/// What a sweep reaches the world through, so it can be run against a stand-in world.
struct SweepCapabilities {
  std::function<std::optional<GraphRead>(const paths::AgentsHome& home)> read_graph;
  /// The row's transcripts in its harness's own store; none when unknown.
  std::function<std::optional<std::vector<std::filesystem::path>>(const state::RegistryEntry& row)> store_match;
  /// Seconds since each row's transcript was written, by `gc::row_handle`.
  std::function<std::map<std::string, std::optional<std::int64_t>>(const std::vector<state::RegistryEntry>& rows)>
      probe_ages;
  StopFn stop;
  CascadeFn active_surface;
  CascadeFn mux_member;
  std::function<claude_roster::ClaudeAgentsSnapshot()> claude_roster;
  std::function<TreeProbe(const state::RegistryEntry& row)> tree_probe;
  WorktreeTaker take_worktree;
};

/// The capabilities as production runs them; the store index is built once,
/// on first use, for the capabilities' life.
SweepCapabilities production_capabilities(const paths::AgentsHome& home);

/// How a candidate row is decided.
using DecideFn = std::function<std::optional<gc::KeepReason>(const gc::GcRow& row, std::uint64_t retire_grace_secs)>;

/// Seconds since the epoch by the system clock; 0 before it.
std::int64_t sweep_now();

/// One sweep. Never fails: every failure is a list entry, a hold or a flag of
/// the summary. `release` pushes one held row through (a live run only).
GcSummary run_with_release(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                           std::uint64_t retire_grace_secs, bool dry_run, std::uint64_t receipt_retain_days,
                           const SweepCapabilities& caps, const std::optional<Release>& release);

/// The same with the decision and the clock (seconds since the epoch) given.
GcSummary run_with_release_using(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                 std::uint64_t retire_grace_secs, bool dry_run, std::uint64_t receipt_retain_days,
                                 const SweepCapabilities& caps, const std::optional<Release>& release,
                                 const DecideFn& decide, std::int64_t now);

/// The registry as a caller already read it for the sweep: its rows and the
/// schema version it was written at.
struct ReadRegistry {
  const std::vector<state::RegistryEntry>& rows;
  std::uint32_t schema_version;
};

/// The same over a registry the caller read; the rows are not read again
/// (a retirement's own transaction still reads what it writes).
GcSummary run_with_release_over(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                std::uint64_t retire_grace_secs, bool dry_run, std::uint64_t receipt_retain_days,
                                const SweepCapabilities& caps, const std::optional<Release>& release,
                                const DecideFn& decide, std::int64_t now, const ReadRegistry& registry);

}  // namespace jiv::gc_sweep
