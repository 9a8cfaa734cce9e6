#pragma once
// The board's stranded trees: linked worktrees holding work for an open
// high-priority node, measured with three bounded git probes each.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "board/budget/source_read.h"

namespace jiv::org_board::stranded {

using Clock = std::chrono::steady_clock;

/// The board budget as the read uses it: `admit` gives the end of the slice a
/// step may use and makes its label the last one (none when no time is left);
/// `not_read_text` is the not-read text of the budget as it stands.
struct Budget {
  std::function<std::optional<Clock::time_point>(const std::string& label)> admit;
  std::function<std::string()> not_read_text;
};

/// Node id to a copy of its row, for rows of priority "p0" or "p1" that are not
/// terminal and whose status is a text other than "deferred" or "deferred:...".
std::map<std::string, json_text::Json> stranded_candidates(const std::vector<json_text::Json>& rows);

/// One entry of `git worktree list --porcelain`.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch;
  bool bare = false;
  bool operator==(const WorktreeEntry&) const = default;
};
std::vector<WorktreeEntry> parse_porcelain(std::string_view output);

/// The node a tree belongs to and whether dispatching it resumes there: the
/// whole directory name (resumable), else the node its branch names (resumable
/// when the branch is one the candidate accepts), else the longest prefix of
/// the name that is a node id; none when that node is no candidate.
std::optional<std::pair<std::string, bool>> tree_node(const WorktreeEntry& entry,
                                                      const std::map<std::string, json_text::Json>& candidates);

/// One git probe's failure: cut by the budget, or failed otherwise.
struct ProbeFailure {
  bool cut = false;
  std::string message;
};
/// Runs `git -C tree args...` under what is left of the budget.
Result<std::string, ProbeFailure> probe_tree(const std::filesystem::path& tree, const std::vector<std::string>& args,
                                             Budget& budget);

/// Whole minutes from the latest modification among `paths` to `now`; 0
/// without any time, or before the epoch.
std::int64_t idle_minutes(const std::vector<std::filesystem::path>& paths,
                          std::filesystem::file_time_type::clock::time_point now);

/// The stranded-tree records of the linked worktrees of `repos`, or the source
/// not read: cut by the budget (`truncated`), or a listing that failed.
SourceRead read_stranded_trees(const std::vector<std::filesystem::path>& repos,
                               const std::map<std::string, json_text::Json>& candidates, Budget& budget);

}  // namespace jiv::org_board::stranded
