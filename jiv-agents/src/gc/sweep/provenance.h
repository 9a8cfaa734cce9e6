#pragma once
// What node a registry row's session worked, its work state, and for finished
// work whether the graph shows the delivery merged: the evidence the sweep's
// keep decision reads. Reads only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attribution/node_route/node_route.h"
#include "gc/sweep/keep_reason.h"
#include "gc/sweep/open_pr_guard.h"
#include "graph/store/graph_store.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_sweep {

struct GraphRead;

struct ProvenanceVerdict {
  std::optional<gc::KeepReason> keep;  ///< only NodeConflict, PrStateContradicts or OpenPr
  node_route::NodeRoute route;
  std::vector<std::string> notes;      ///< "{node}:{basis}" per done node that passed
  std::optional<std::string> settled;  ///< the open node whose merged delivery is settled
  graph_store::WorkState work;
};

/// The verdict for `row` and its session (not trimmed here). `transcripts` go to
/// the node route unchanged; `reader` (empty for none) is asked only about done
/// nodes with no recorded merge that this session executed and that carry a PR number.
ProvenanceVerdict provenance_verdict(const state::RegistryEntry& row, std::string_view session_id,
                                     const GraphRead& view,
                                     const std::optional<std::vector<std::filesystem::path>>& transcripts,
                                     const gc_open_pr_guard::LiveReader& reader);

}  // namespace jiv::gc_sweep
