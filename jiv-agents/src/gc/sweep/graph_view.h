#pragma once
// The sweep's one read of the backlog graph: per-node and per-session maps that
// every retirement decision of one pass looks up, the node states, the ship
// ledger's rows and the worktree probe of a registry row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_text/json_text.h"
#include "attribution/node_route/node_route.h"
#include "attribution/planning_lane/planning_lane.h"
#include "graph/store/graph_store.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::additional_prs {
struct PrStamp;
}

namespace jiv::gc_sweep {

/// An `execute` entry still open on a node whose work is done and merged.
struct StaleDoRow {
  std::string node;
  std::string harness;
  std::string session_id;  ///< as stored
};

/// What the graph records of a node's merge.
struct NodeMerge {
  std::optional<std::string> merge_status;
  std::uint64_t additional_total = 0;
  std::uint64_t additional_open = 0;
};

using NodeSet = std::unordered_set<std::string>;

/// One pass's view of the graph. Session-keyed maps use the graph session key:
/// the trimmed session id, ASCII lower-cased.
struct GraphRead {
  graph_store::SessionIndex session_index;          ///< with `ship` phase rows
  graph_store::SessionIndex session_index_no_ship;  ///< without them
  std::unordered_map<std::string, std::vector<std::string>> open_do_nodes;  ///< one node per open `execute` entry
  std::unordered_map<std::string, std::vector<std::string>> session_phases;
  node_route::NodeStatuses node_status;  ///< keyed as the node route reads it
  std::unordered_map<std::string, NodeMerge> node_merge;
  std::unordered_map<std::string, std::optional<std::int64_t>> node_pr;
  std::unordered_map<std::string, NodeSet> execute_nodes;
  std::unordered_map<std::string, NodeSet> planning_closed_nodes;
  std::unordered_map<std::string, NodeSet> plan_written_nodes;
  std::unordered_map<std::string, std::string> node_plan_path;
  std::unordered_map<std::string, std::uint64_t> node_merged_refs;
};

/// The graph session key of a session id.
std::string graph_session_key(std::string_view session_id);

/// The planning lane's records of one session, as the graph view holds them.
planning_lane::SessionRecords planning_records(const GraphRead& graph, const std::string& session);

/// The view of `rows` (the store's rows, then the legacy archive's).
GraphRead graph_view_of(const std::vector<json_text::Json>& rows);

/// The view of the graph beside the agents home; nothing when it cannot be read.
std::optional<GraphRead> read_graph_entries(const paths::AgentsHome& home);

/// What the graph records of one node for its retirement.
struct NodeState {
  std::string status;
  std::optional<std::string> merge_status;
  std::uint64_t open_additional = 0;
};

std::unordered_map<std::string, NodeState> node_states_of(const std::vector<json_text::Json>& rows);

/// Each node's state, the last row of an id deciding; nothing when the graph cannot be read.
std::optional<std::unordered_map<std::string, NodeState>> read_graph_node_states(const paths::AgentsHome& home);

/// The view as it would read once `settled` rows are closed and `stamps` written.
GraphRead without_settled(GraphRead view, const std::vector<StaleDoRow>& settled,
                          const std::vector<additional_prs::PrStamp>& stamps);

/// `~/.jiv/ledger.json` (relative to "." without HOME).
std::filesystem::path default_ledger_path();

/// The ship ledger's entries (its `entries` array or a bare array); nothing for
/// anything else or a file that cannot be read.
std::optional<std::vector<json_text::Json>> ledger_rows(const std::filesystem::path& path);

/// Whether a row's linked worktree could be removed.
struct TreeProbe {
  enum class Kind { not_reapable, reapable, unknown } kind = Kind::unknown;
  bool branch_merged = false;  ///< of a reapable tree
};

/// The worktree probe of a registry row: unknown for an empty `cwd`, a main
/// checkout or a probe that failed; else the reapability check's answer.
TreeProbe production_tree_probe(const state::RegistryEntry& row);

}  // namespace jiv::gc_sweep
