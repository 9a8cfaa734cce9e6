#pragma once
// Taking a done node back into work: the status each node of its parent chain
// returns to, the reopen of the ancestors the close cascade had closed, the
// mutation that does both inside one single-row write, the recompute write
// after it, and the legacy archive's entry for a node the graph no longer holds.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::workflows {

using graph_store::Json;
using graph_store::Rows;

/// Node id to the status it returns to ("ready" or "idea").
using ReopenStatuses = std::map<std::string, std::string>;
/// The restored status of the node and of each ancestor up its parent chain,
/// from the rung its plan gives; each plan path is read once.
ReopenStatuses reopen_statuses(const Rows& rows, std::string_view id);
/// Reopens the ancestors closed only because their children were done, up to
/// the first one done on its own evidence, which gets a `reopen_warning`.
struct ReopenCascade {
  std::vector<std::string> reopened, warned;
};
ReopenCascade cascade_reopen_parents(Rows& rows, std::string_view id, const ReopenStatuses& statuses);
/// A copy of the legacy archive's entry for the reference (an exact id, else a
/// unique short prefix), read beside `graph_path`.
std::optional<Json> archived_entry(const std::filesystem::path& graph_path, std::string_view reference);
/// The time an archived refusal names: `completed_at`, else `updated`, else "unknown".
std::string archived_since(const Json& row);

/// What the reopen tells its verb; each attempt replaces every slot.
struct ReopenReport {
  bool not_found = false;
  bool not_done = false;
  std::vector<std::string> cascade, warned;
  std::optional<std::string> node_id;
};
/// The reopen change for `mutate_single_row`; never fails.
backlog::ChangeFn reopen_node(std::string id, std::string reason, ReopenStatuses statuses, ReopenReport& report);
/// A change that alters no row and answers true on a non-empty graph, so the
/// store's write pass derives the fields again with the reopen in place.
backlog::ChangeFn recompute_rows();

}  // namespace jiv::backlog::workflows
