#pragma once
// What closing one node closes or frees besides: the nodes contained in it, the
// epics whose children are now all closed, the nodes left under a closed parent
// or container, and the execute-session records nodes of one pull request
// share. Pure mutations over the rows of the caller's write, each beside the
// selection that names what it would touch; none of them fails.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/store/graph_store.h"
#include "graph/writes/close.h"

namespace jiv::backlog::closures {

using graph_store::Rows;
using IdSet = std::set<std::string>;

/// Open parents whose children are all closed and that were not reopened since.
IdSet strandable_epic_ids(const Rows& rows);
/// Open nodes whose container is completed, unless reopened since.
IdSet strandable_contained_ids(const Rows& rows);
/// Live uncontained nodes whose parent exists and is no longer live.
IdSet strandable_orphan_ids(const Rows& rows);

/// What a containment cascade did: the nodes it closed and those it released.
struct ContainedCascade {
  std::vector<std::string> closed, released;
};
/// The merged pull request a cascade judges declared surfaces by.
struct PrEvidence {
  std::vector<std::string> changed_files;
  std::int64_t number = 0;
};
/// Closes the container's open contained nodes that its delivery covers and
/// releases the rest.
ContainedCascade cascade_close_contained(Rows& rows, const std::string& container_id,
                                         const std::optional<std::string>& merge_time,
                                         const std::optional<PrEvidence>& evidence);

/// One containment cascade per container of the strandable contained nodes.
ContainedCascade sweep_close_stranded_contained(Rows& rows);
/// Closes strandable epics, pass after pass (at most 64), so a closed epic's
/// own parent follows; the ids closed.
std::vector<std::string> sweep_close_done_epics(Rows& rows);
/// Moves the live children of each closed parent of a stranded orphan.
std::vector<workflows::Reparent> sweep_reparent_stranded_orphans(Rows& rows);
/// Gives a node without `sessions` the execute sessions of the nodes that carry
/// its pull request; the ids stamped, in row order.
std::vector<std::string> sweep_stamp_carried_sessions(Rows& rows);

}  // namespace jiv::backlog::closures
