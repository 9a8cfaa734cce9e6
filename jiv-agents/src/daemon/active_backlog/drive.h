#pragma once
// One mission's drain, the blocking half of the backlog drive: the tick that
// settles pending fire-and-forget dispatches, dispatches each member through
// `jiv backlog advance`, maps every outcome onto the mission's circuit breaker
// and journals what it did. Everything here runs on a blocking thread and
// changes the backlog only through `jiv` children run in the project's checkout.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "graph/nodes/active_backlog.h"
#include "loops/runtime/journal.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::active_backlog::drive {

/// The wall-clock cap of one `backlog advance` child.
inline constexpr std::uint64_t kAdvanceTimeoutSecs = 1800;
/// The caps of the other children, which the drive would otherwise wait on for
/// ever while holding its converge permit: node reads, deferrals, the stranded
/// count and the status-sink lookup.
inline constexpr std::uint64_t kReadTimeoutSecs = 120;
/// `backlog done` may finish a merge-gated close, so it gets longer.
inline constexpr std::uint64_t kDoneTimeoutSecs = 600;
/// Pending entries whose finished session claims a green PR wait this many
/// passes for the PR reference to reach the graph.
inline constexpr std::uint32_t kPrMissPasses = 3;
/// Pending entries without a provable session count as crashed after this many passes.
inline constexpr std::uint32_t kCrashPasses = 3;

/// The mission key of a target: its scope, else its mission; none when empty.
std::optional<std::string> mission_key(const ResolvedTarget& target);

/// One unit a tick dispatches: an epic to continue, or a project whose loose nodes drain.
struct DrainMember {
  std::string id;
  bool epic = false;
};

/// The settings of one tick, from the mission's current target.
struct DrainConfig {
  std::optional<std::pair<std::size_t, std::size_t>> position;  ///< (1-based index, count) when 2+ targets
  std::string cwd;
  std::string jiv_program;
  std::string mission_label;
  std::string project;
  std::string scope;
  std::vector<DrainMember> members;
  std::uint64_t interval_seconds = 0;
  std::uint64_t advance_timeout_seconds = kAdvanceTimeoutSecs;
  std::uint64_t read_timeout_seconds = kReadTimeoutSecs;  ///< node reads, deferral, stranded count
  std::uint64_t done_timeout_seconds = kDoneTimeoutSecs;  ///< the close verb
  std::uint32_t failure_limit = 0;
  bool leadless = false;
};

/// The configuration of a target; none without a mission key.
std::optional<DrainConfig> drain_config_for(const ResolvedTarget& target, const std::string& jiv_program,
                                            std::optional<std::pair<std::size_t, std::size_t>> position);

/// A fire-and-forget dispatch not settled yet.
struct PendingDispatch {
  std::string node_id;
  std::optional<std::string> session_id;
  std::uint32_t checks = 0;
  std::uint32_t pr_misses = 0;
};

/// Consecutive drain failures per node of one mission.
struct CircuitBreaker {
  std::map<std::string, std::uint32_t> failures;
  std::uint32_t limit = 1;
  /// A breaker whose limit is `failure_limit`, raised to 1 when it is 0.
  static CircuitBreaker with_limit(std::uint32_t failure_limit);
  /// Counts one failure; true once the node's count has reached the limit.
  bool record_failure(const std::string& node_id);
};

/// What one member's dispatch reports to the tick.
struct DispatchFacts {
  std::optional<std::string> skip_reason;
  std::optional<std::string> advance_error;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_detail;
  std::uint64_t children = 0;
  std::uint64_t requests = 0;
  std::uint64_t sync_resolved = 0;
  bool held = false;
};

enum class MissionDispatch { Continue, Retired };

/// The journal of a mission drain: the project journal of `dir` (the space
/// journal the stop hook writes terminations to), mirrored into `.jiv/events.jsonl`
/// under HOME. Without a usable HOME there is no mirror: the shared temporary
/// directory is no place another user could not plant rows in.
loop_runtime::Journal journal_for(const std::filesystem::path& dir);

/// One run of a `jiv` child for the drive: `jiv_cmd` of the configured program,
/// in `cwd`, with `extra_env`, bounded at `timeout_secs`, started again while
/// its program file is busy.
Result<bounded_cmd::Output, bounded_cmd::Error> run_jiv(const DrainConfig& config, std::vector<std::string> args,
                                                        std::uint64_t timeout_secs,
                                                        const std::vector<std::pair<std::string, std::string>>& extra_env = {});

/// The spawn provenance pairs of the advance child (JIV_SPAWN_ORIGIN, then
/// JIV_SPAWN_OWNER); none when the drain has neither project nor scope.
std::vector<std::pair<std::string, std::string>> spawn_provenance_env(const DrainConfig& config,
                                                                      const std::string& arm);

/// The receipt of `backlog advance --json`, read leniently (absent keys default).
struct AdvanceChild {
  std::string node_id, decision, reason, detail;
  std::optional<std::string> substrate;
};
struct AdvanceReceipt {
  bool deactivated = false;
  bool all_done = false;
  std::vector<AdvanceChild> children;
  std::optional<std::string> error;
  bool held = false;
  std::uint64_t requests = 0;
};
/// The receipt from the child's standard output (an object, or the six values
/// as an array); the reader's error text otherwise.
Result<AdvanceReceipt, std::string> parse_receipt(const std::string& text);

/// True when a synchronous child left its mark on the node (completed, deferred
/// or a PR reference), and when the node cannot be read at all.
bool sync_child_completed(const DrainConfig& config, const std::string& node_id);
/// True when the node carries a PR reference, and when it cannot be read.
bool node_has_pr_ref(const DrainConfig& config, const std::string& node_id);

/// Dispatches one member: its finished flag (the epic is done) and its facts.
std::pair<bool, DispatchFacts> dispatch_member(const DrainConfig& config, CircuitBreaker& breaker,
                                               const DrainMember& member, std::vector<PendingDispatch>& pending,
                                               const loop_runtime::Journal& journal);

/// One unit's result as the outcome mapping reads it.
struct UnitOutcome {
  loop_runtime::CloseOutcome close;
  std::string node_id;
  std::string message;
  loop_runtime::TerminationReason reason = loop_runtime::TerminationReason::NoProgress;
};
/// Journals the outcome and moves the node's breaker count; parks and defers
/// the node once its count reaches the limit.
void map_outcome(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                 const UnitOutcome& unit);
/// Settles a fire-and-forget dispatch whose session ended with `termination`.
void resolve_dispatch(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                      const std::string& node_id, const loop_runtime::Evidence& termination);
/// Settles a dispatch whose worker left no termination.
void resolve_crash(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                   const std::string& node_id);
/// The close note of a node without a PR reference, cut to 200 bytes on a character boundary.
std::string close_note(loop_runtime::TerminationReason reason, const std::string& message);

/// Reconciles one pending entry; true to keep it.
bool reconcile_pending(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                       PendingDispatch& entry);
/// The number of undispatched nodes on the board, or why it is unknown.
Result<std::uint64_t, std::string> undispatched_count(const DrainConfig& config);

/// One pass over the mission; the breaker and pending list change in place.
MissionDispatch mission_drain_tick(const DrainConfig& config, CircuitBreaker& breaker,
                                   std::vector<PendingDispatch>& pending, const loop_runtime::Journal& journal);

/// The data of a drive `control_plane_tick` row (arm "active_backlog", scheduler "daemon").
nlohmann::ordered_json drive_tick_data(std::uint64_t acted, const std::optional<std::string>& skip_reason,
                                       const std::string& detail, std::uint64_t interval_s);

}  // namespace jiv::active_backlog::drive
