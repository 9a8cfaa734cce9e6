#pragma once
// Open nodes grouped by the git repository they work in, so GitHub is asked
// once per repository: the directory that stands for a node, the key every
// worktree and subdirectory of one repository shares, and the grouping.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::drift_scan {

using json_text::Json;

/// Directory text -> repository key, filled once per directory.
using RepoKeyMemo = std::map<std::string, std::string>;

struct RepoGrouping {
  /// (repository key, positions of the nodes in input order), keys ascending.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::map<std::string, std::filesystem::path> cwd_by_id;
  std::vector<std::string> unresolved;
};

/// The node's `cwd` when it lies in a checkout (a subdirectory is kept), else
/// its project's root when that exists, else `cwd`; empty for an empty `cwd`.
std::filesystem::path effective_reconcile_cwd(std::string_view cwd, const std::optional<std::string>& project);

/// The canonical git common directory of `dir`; the directory text itself when
/// git fails, prints nothing or takes longer than 10 s.
std::string repo_group_key(const std::filesystem::path& dir, RepoKeyMemo& memo);

/// The open nodes (of `only`, when given; without PR references unless
/// `include_with_refs`) with a `cwd`, grouped by repository key; a node whose
/// directory is missing or in no repository is unresolved.
RepoGrouping group_refless_by_repo(const std::vector<Json>& nodes, const std::optional<std::set<std::string>>& only,
                                   RepoKeyMemo& memo, bool include_with_refs);

}  // namespace jiv::backlog::drift_scan
