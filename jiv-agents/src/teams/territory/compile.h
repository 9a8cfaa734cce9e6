#pragma once
// Territory compilation: a scope into the backlog node ids it covers, with the
// refusal texts a lead sees, and the node owners when territories overlap.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/territory/territory.h"

namespace jiv::territory {

/// One backlog node per entry, with the columns `id`, `type`, `parent`,
/// `project`, `cwd`, `status`, `completed_at`, `superseded_by`, `deferred_at`.
using GraphEntries = std::vector<json_text::Json>;
/// A key that names a project to the value that identifies it, or the text of
/// why there is no map.
using ProjectMap = Result<std::map<std::string, std::string>, std::string>;

/// A compiled scope: its resolved scope and the ids of the nodes it covers.
struct Compiled {
  std::string scope;
  std::set<std::string> nodes;
};

/// Who owns each node, and each team whose scope did not compile.
struct NodeOwners {
  std::map<std::string, std::string> owners;                  ///< node id to team scope
  std::vector<std::pair<std::string, std::string>> failures;  ///< (team scope, error text), in trial order
};

/// Every backlog node, archived ones included, in the store's order; or
/// "territory: graph unreadable (<path>): <error>".
Result<GraphEntries, std::string> graph_entries();

/// The scope compiled against the entries and the project map, or its refusal text.
Result<Compiled, std::string> compile_territory(std::string_view scope, const GraphEntries& entries,
                                                const ProjectMap& projects);

/// The node set of `compile_territory`.
Result<std::set<std::string>, std::string> compile_scope_ids(std::string_view scope, const GraphEntries& entries,
                                                             const ProjectMap& projects);

/// `message` when the graph read had nodes; otherwise the text saying the member
/// is unknown because the read returned none.
std::string member_not_found(std::string_view member, bool graph_had_nodes, std::string message);

/// The nodes shared out among the teams, the most specific team first.
NodeOwners node_owners(const std::vector<Team>& teams, const GraphEntries& entries, const ProjectMap& projects);

}  // namespace jiv::territory
