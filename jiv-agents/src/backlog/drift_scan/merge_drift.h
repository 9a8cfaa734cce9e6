#pragma once
// The merge-drift scan: open nodes whose pull request merged while the node
// stayed open, and open nodes whose pull-request state could not be read. Nodes
// with references are answered from the pass's listings where they can be, else
// by one read per pull request; nodes without are matched by branch name
// against each repository's merged pull requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backlog/drift_scan/listing.h"
#include "backlog/merge_state/merge_state.h"

namespace jiv::backlog::drift_scan {

struct MergeDriftRecord {
  std::string node_id;
  std::int64_t pr_number = 0;
  std::optional<std::string> pr_url;
  std::string state;  ///< "MERGED" or "UNKNOWN"
  std::optional<std::string> merged_at;
  std::optional<std::string> merge_sha;
  std::vector<std::string> changed_files;
  bool files_truncated = false;
  std::optional<std::string> plan_path;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> error;
  std::optional<std::string> kind;
  std::optional<std::string> remedy;
};

/// How the scans read one pull request's merge state: number, owner/repo,
/// directory, whether the changed files are wanted.
using QuerySeam = std::function<Result<merge_state::PrMergeState, PrReadError>(
    std::int64_t, const std::optional<std::string>&, const std::optional<std::filesystem::path>&, bool)>;

/// The production seam: the live merge-state read.
Result<merge_state::PrMergeState, PrReadError> query_seam(std::int64_t pr, const std::optional<std::string>& repo,
                                                          const std::optional<std::filesystem::path>& cwd,
                                                          bool include_files);

/// The monotonic clock the reverse map's budget is measured on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

/// The records of the reference pass in node order, then the reverse map's by
/// repository group; notices of skipped and deferred nodes go to stderr.
std::vector<MergeDriftRecord> scan_merge_drift(const std::vector<Json>& nodes,
                                               const std::optional<std::set<std::string>>& only,
                                               ListingCache* listing, const QuerySeam& query,
                                               const Clock& now = std::chrono::steady_clock::now);

}  // namespace jiv::backlog::drift_scan
