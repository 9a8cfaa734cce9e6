#pragma once
// Reconcile planning: per registry row, a liveness word and maybe a new status,
// judged through the handle the row offers (a daemon-hosted Codex thread, a
// worker socket or reachability probe with the row's pid, or indirect evidence),
// plus the revivals of exited team rows whose Claude session runs again.
// Planning writes nothing; it only probes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::claude_roster {
struct ClaudeRoster;
}

namespace jiv::reconcile {

/// One planned change to one row.
struct ReconcileChange {
  std::string name;
  std::optional<std::string> liveness;  ///< "alive", "dead" or "unmeasured"; none leaves it
  bool pid_proven = false;              ///< the verdict rests on the row's own pid being gone or reused
  bool revival = false;                 ///< revives an exited team row
  std::optional<state::AgentStatus> status;
  bool operator==(const ReconcileChange&) const = default;
};

/// The summary of one pass.
struct ReconcileOutcome {
  std::vector<std::string> updated;
  std::vector<std::string> orphans;
  std::vector<std::string> recovered;
  std::vector<std::pair<std::string, std::string>> inconsistent;  ///< (name, reason)
  size_t remaining_count = 0;
};

/// Rollout file names with their modification times in seconds.
using RolloutIndex = std::vector<std::pair<std::string, int64_t>>;

/// The outside world as the planner sees it; every member has a live default.
struct PlanProbes {
  /// kill(pid, 0) succeeds.
  std::function<bool(uint32_t pid)> pid_answers;
  /// The process's start time (microseconds since the epoch), none when unreadable.
  std::function<std::optional<uint64_t>(uint32_t pid)> start_time;
  /// The worker socket accepts a connection.
  std::function<bool(const std::filesystem::path& sock)> worker_answers;
  /// The harness provider's reachability probe: true reachable, false unreachable, or the error.
  std::function<Result<bool, std::string>(const state::RegistryEntry& row)> reachability;
  /// The indirect evidence: true alive, false unmeasured (never dead).
  std::function<bool(const state::RegistryEntry& row)> liveness_full;
  /// True when the daemon holds a live Codex thread for the row.
  std::function<bool(const state::RegistryEntry& row)> codex_thread_live;
  /// The row's session is bound to work with an open pull request; empty when the graph could not be read.
  std::function<bool(const state::RegistryEntry& row)> open_pr;
  /// Whether the row has a file at `log_path`.
  std::function<bool(const std::string& path)> file_exists;
  /// The pass clock's reading.
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The probes of the running system: signals, /proc, sockets, the file system.
/// Reachability answers "unknown provider" until providers are wired; the
/// indirect evidence is left empty (unmeasured): the pass fills it from what it gathers.
PlanProbes live_probes();

/// What one plan looks at besides the rows.
struct PlanInputs {
  std::filesystem::path agents_home;
  std::chrono::steady_clock::time_point clock_start;
  const claude_roster::ClaudeRoster* roster = nullptr;  ///< when loaded
  bool roster_loaded = false;
  std::optional<RolloutIndex> rollouts;
};

/// The longest a pass plans before deferring the rest.
inline constexpr std::chrono::seconds kPlanBudget{4};

/// One change per examined row, in row order, and the outcome.
std::pair<std::vector<ReconcileChange>, ReconcileOutcome> plan_reconcile(const std::vector<state::RegistryEntry>& rows,
                                                                         const PlanInputs& in,
                                                                         const PlanProbes& probes);

/// Revival changes and the revived names, for exited Claude team rows whose roster worker runs again.
std::pair<std::vector<ReconcileChange>, std::vector<std::string>> plan_team_revivals(
    const std::vector<state::RegistryEntry>& rows, const PlanInputs& in, const PlanProbes& probes);

/// The harness name of a row: `harness` when present and not empty, else `legacy_provider`.
const std::string& harness_name(const state::RegistryEntry& row);

}  // namespace jiv::reconcile
