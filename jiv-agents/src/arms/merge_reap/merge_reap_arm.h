#pragma once
// The daemon's merge reap: the clean-up requests a merge journals, carried out
// on the worktree-sweep step. A request waits out the retire grace after its
// merge, then its ladder proves every node done and merged and every row that
// worked on it gone, stops and removes those rows, removes the branch's
// worktree, and ends the request with exactly one of `merge_cleanup_completed`,
// `merge_cleanup_refused` or `merge_cleanup_expired`; until then it is held and
// retried, with a `merge_cleanup_held` notice at most once an hour.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_text/json_text.h"
#include "gc/sweep/graph_view.h"
#include "gc/sweep/retire_stage.h"
#include "merge/reap/merge_reap.h"
#include "registry/row/registry_entry.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::events {
class EventEmitter;
}

namespace jiv::merge_reap::arm {

using Request = merge_reap::MergeCleanupRequest;
/// The graph's node states by node id.
using NodeStates = std::unordered_map<std::string, gc_sweep::NodeState>;
/// The rows each due request's ladder works on, by `request_id`; built once per pass.
using RowCollection = std::map<std::string, std::vector<state::RegistryEntry>>;
/// Seconds since each session's last activity, by `gc::row_handle`.
using ActivityAges = std::map<std::string, std::optional<std::int64_t>>;

/// The pass's own period, kept in the stamp file across restarts.
inline constexpr std::int64_t kPeriodSecs = 60;
/// How long after its expiry base a request may still run.
inline constexpr std::int64_t kExpirySecs = 86400;
/// The least time between two `merge_cleanup_held` notices of one request.
inline constexpr std::int64_t kHoldNoticeSecs = 3600;

/// Whether a live process sits in a worktree.
enum class TreeHold { Free, Held, Unreadable };

/// The proofs and effects a request's ladder uses, built once per pass.
struct RequestHooks {
  /// Whether a stop candidate is provably gone.
  std::function<bool(const state::RegistryEntry&)> row_is_gone;
  /// Stops a row: its short id ("" when it has none) when stopped, none when refused.
  std::function<std::optional<std::string>(const state::RegistryEntry&)> stop_merged_row;
  gc_sweep::CascadeFn active_surface;
  gc_sweep::CascadeFn mux_member;
  std::function<TreeHold(const std::filesystem::path&)> tree_is_held;
  /// Removes a worktree of a repository root; true when removed.
  std::function<bool(const std::filesystem::path& tree, const std::filesystem::path& repo)> remove_tree;
};

/// What one run of the ladder did.
struct RunResult {
  std::uint64_t acted = 0;
  bool held = false;
  bool operator==(const RunResult&) const = default;
};

/// The requests of the home's journal that no final event names, in ascending `request_id` order.
std::vector<Request> pending_merge_cleanup_requests_all(const paths::AgentsHome& home);

/// True when a pending request's `repo` is exactly `repo`.
bool merge_cleanup_requested(const paths::AgentsHome& home, const std::string& repo);

/// The registry rows that worked on the request (its worktree as `cwd`, a
/// candidate name, or a name routed to one of its nodes), by name, each name
/// once; none when the registry cannot be read.
std::vector<state::RegistryEntry> merge_cleanup_rows(const paths::AgentsHome& home, const Request& request);

/// The hold file "merge-cleanup-hold.{request_id}" in the home ("/" and "%" of
/// the id written as %2F and %25, so a journaled id never names another directory).
std::filesystem::path hold_file(const paths::AgentsHome& home, const std::string& request_id);

/// The stored reason of a hold file: the text after its first run of
/// whitespace, trimmed; none when missing, unreadable or empty.
std::optional<std::string> stored_hold_reason(const std::filesystem::path& file);

/// Journals `merge_cleanup_held` on the first hold and then at most once per
/// `kHoldNoticeSecs`; a new reason within that time only rewrites the file, keeping its time.
void emit_hold_once_per_hour(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                             const Request& request, const std::string& reason, std::int64_t now);

/// The short id a stopped row is reported by: its `short_id`, else the Claude
/// daemon roster's session of its trimmed `harness_session_id` up to the first
/// "-"; none otherwise.
std::optional<std::string> row_stop_short(const state::RegistryEntry& row);

/// `git worktree remove --force {tree}` in the tree, then `git worktree prune`
/// in `repo` (its outcome ignored); true when the removal exited 0.
bool remove_tree(const std::filesystem::path& tree, const std::filesystem::path& repo);

/// Whether a live process (as `cargo_build_dirs::live_cwds_cached` lists them)
/// has its working directory in `tree` or below it.
TreeHold tree_is_held(const std::filesystem::path& tree);

/// Carries out one request: (acted, held). A refusal is final and also reads held.
RunResult run_request(const paths::AgentsHome& home, const events::EventEmitter& emitter, const Request& request,
                      const std::string& root, const std::optional<NodeStates>& nodes,
                      const std::optional<std::vector<json_text::Json>>& ledger, std::int64_t now,
                      const RequestHooks& hooks, const RowCollection& rows);

/// The production hooks of one pass over `ages`: one lazily read Claude agents
/// listing shared by the gone proof and the stop action.
RequestHooks production_hooks(const paths::AgentsHome& home, ActivityAges ages, std::uint64_t retire_grace_secs);

/// What one pass takes from the world.
struct PassSeams {
  std::int64_t now = 0;  ///< seconds since the epoch
  std::function<ActivityAges(const std::vector<state::RegistryEntry>&)> probe_ages;
  std::function<RequestHooks(ActivityAges ages)> hooks;
};

/// One pass over `roots` (in their order) with the given seams.
void consume_with(const paths::AgentsHome& home, const std::vector<std::string>& roots,
                  const events::EventEmitter& emitter, std::uint64_t retire_grace_secs, const PassSeams& seams);

/// One pass with the clock, the batched activity probe and the production hooks.
void consume_merge_cleanup_requests(const paths::AgentsHome& home, const std::vector<std::string>& roots,
                                    const events::EventEmitter& emitter, std::uint64_t retire_grace_secs);

}  // namespace jiv::merge_reap::arm
