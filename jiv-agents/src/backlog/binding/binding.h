#pragma once
// Binding a pull request onto the backlog nodes it names, in memory or through
// the graph store; a claim that would tie a node to pull requests of two
// repositories is refused whole, before any row changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::binding {

using graph_store::Json;
using graph_store::Rows;

struct PrRowBinding {
  std::string node_id;
  /// "released", "already_bound", "already_done", "filled_primary" or "appended_additional".
  std::string outcome;
  bool operator==(const PrRowBinding&) const = default;
};

struct PrRowBindResult {
  std::vector<PrRowBinding> bindings;
  std::optional<std::string> reason;  ///< why the claim was refused
  std::string status;                 ///< "bound" or "refused"
  /// The nodes that took the PR, in binding order.
  std::vector<std::string> bound_ids() const;
};

/// Binds PR `pr_number` to the nodes `refs` name (ids or unique prefixes).
/// With `rebind` an old primary moves to the front of "additional_prs".
PrRowBindResult bind_pr_rows(Rows& rows, const std::vector<std::string>& refs, std::int64_t pr_number,
                             const std::optional<std::string>& pr_url, const std::optional<std::string>& repo_slug,
                             bool rebind);

/// The closure binding: on a copy of `rows` that then replaces them in a dry
/// run, else in the store at `graph_path` (the rows in memory untouched).
/// The refusal or error text and the bound ids.
std::pair<std::optional<std::string>, std::vector<std::string>> bind_claims(
    Rows& rows, const std::filesystem::path& graph_path, const std::vector<std::string>& refs, std::int64_t pr_number,
    const std::optional<std::string>& pr_url, const std::optional<std::string>& repo_slug, bool dry_run);

/// The text normalised without the file system: empty and "." parts dropped, a
/// ".." part takes the last kept one.
std::string normalize_path(std::string_view path);

/// Whether the node's `cwd` (a leading "~" read as HOME) is the repository root
/// or lies under it; a node without a `cwd` counts as inside.
bool node_cwd_in_repo(const Json& row, std::string_view repo_root);

}  // namespace jiv::backlog::binding
