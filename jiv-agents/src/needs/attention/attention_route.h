#pragma once
// The attention router: for one open attention item, which registry session
// asked it (on which harness and model), the outermost epic it sits under, and
// the team and lead that own it. A router is a snapshot of the backlog graph,
// the live teams, the workspace configuration and the registry, built once
// per step of the attention pass; routing reads only the snapshot.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "needs/attention/attention.h"
#include "registry/row/registry_doc.h"
#include "teams/territory/territory.h"

namespace jiv::attention_route {

/// Where an item routes; every field may be empty.
struct Routing {
  std::optional<std::string> session_name;  ///< the asker's registry name, else its handle
  std::optional<std::string> harness;
  std::optional<std::string> model;
  std::optional<std::string> epic;  ///< the outermost epic above the item's node
  std::optional<std::string> team;  ///< the owning team's scope
  std::optional<std::string> lead;  ///< the owning team's lead; never without a team
  bool operator==(const Routing&) const = default;
};

/// A team scope and its lead's name.
using TeamLead = std::pair<std::string, std::string>;

class Router {
 public:
  /// The snapshot for `cwd` with the registry at `registry` (`registry.json`
  /// of the agents home), or "attention_route: {error}" for the graph and
  /// "attention_route: registry unreadable ({error})" for the registry.
  static Result<Router, std::string> load(const std::filesystem::path& cwd, const std::filesystem::path& registry);

  /// The snapshot of parts already read: graph entries, live teams (in their
  /// order), the project map (key to project name), workspace paths (project
  /// name to path) and the registry.
  static Router from_parts(const std::vector<json_text::Json>& entries, const std::vector<territory::Team>& teams,
                           const std::map<std::string, std::string>& project_map,
                           const std::map<std::string, std::string>& workspace_paths, state::Registry registry);

  /// The routing of one item; never fails.
  Routing route(const attention::AttentionItem& item) const;

  /// The `type` of the node's graph entry.
  std::optional<std::string> entry_type(const std::string& id) const;
  /// The `project` of the node's graph entry.
  std::optional<std::string> entry_project(const std::string& id) const;
  /// The node and its parents upward, stopping at an unknown node, a missing
  /// or empty parent, a cycle, or after 64 look-ups.
  std::vector<std::string> parent_chain(const std::string& id) const;

 private:
  std::optional<std::string> outer_epic(const std::vector<std::string>& chain) const;
  const TeamLead* first_node_team(const std::vector<std::string>& chain) const;

  state::Registry registry_;
  std::map<std::string, json_text::Json> entries_;
  std::map<std::string, TeamLead> node_teams_;
  std::map<std::string, TeamLead> project_teams_;
  std::map<std::string, std::string> project_aliases_;
};

}  // namespace jiv::attention_route
