#pragma once
// The merge clean-up requests the agents journal holds. A merged PR's clean-up
// (its branch, worktree and registry rows) is asked for and ended by
// `merge_cleanup_` events; this scan folds them back into one request per id.
// It never fails: what it cannot read it passes over.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace jiv::merge_reap {

/// One clean-up request, folded from every `merge_cleanup_requested` event of its id.
struct MergeCleanupRequest {
  std::string request_id;
  std::string repo;  ///< the repository root the request names, as written
  std::int64_t pr = 0;
  std::int64_t ts = 0;  ///< Unix seconds; 0 when unreadable
  std::optional<std::int64_t> merged_at;
  std::optional<std::string> branch, worktree;
  std::vector<std::string> node_ids, candidate_row_names;
  std::optional<std::string> session_id, harness;
  bool operator==(const MergeCleanupRequest&) const = default;
};

/// The requests by id and the ids of the requests that ended (completed,
/// refused or expired); an ended request stays among the requests.
struct MergeCleanupScan {
  std::map<std::string, MergeCleanupRequest> requests;
  std::set<std::string> closed;
};

/// Scans `events.jsonl` of the agents home.
MergeCleanupScan scan_merge_cleanup_events(const std::filesystem::path& agents_home);

/// `earlier` with what a later event of the same request adds: new node ids
/// appended, empty fields filled, the earlier stamps kept.
MergeCleanupRequest fold_request(MergeCleanupRequest earlier, const MergeCleanupRequest& later);

/// The distinct repositories of every request, ended ones included, in no fixed order.
std::vector<std::string> merge_cleanup_request_repos(const std::filesystem::path& agents_home);

/// The repositories of the requests the worktree sweep may take as roots: each
/// an existing directory that is its own canonical repository root (a main
/// checkout), in ascending order.
std::vector<std::filesystem::path> merge_cleanup_sweep_roots(const std::filesystem::path& agents_home);

}  // namespace jiv::merge_reap
