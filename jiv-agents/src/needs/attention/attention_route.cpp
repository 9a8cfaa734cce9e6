/*
 * Freezes graph entries, teams, project aliases and the registry into lookup maps, then routes
 * attention items from those maps alone. Loading stops at an unreadable graph or registry;
 * otherwise the parts are indexed once and the const methods share the result. Routing first
 * resolves the asker to a registry row, then seeks an owner from the nearest evidence outward:
 * teams on the item's node chain, that node's project, the asker's role scope or node, the item's
 * project, and last a sole project team.
 */
#include "needs/attention/attention_route.h"

#include <set>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "teams/territory/compile.h"
#include "teams/territory/workspace.h"

namespace jiv::attention_route {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The starting id comes on top of this bound, so a chain holds at most 65 ids.
constexpr std::size_t kMaxLookups = 64;

// A member of another type reads as absent, so a numeric parent ends a chain just as a missing one
// does.
std::optional<std::string> string_member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool names_node(const std::optional<std::string>& node) { return node && !node->empty() && *node != "none"; }

}  // namespace

Result<Router, std::string> Router::load(const fs::path& cwd, const fs::path& registry) {
  auto entries = territory::graph_entries();
  if (!entries) return Err("attention_route: " + entries.error());
  // The registry is read once and the live teams taken from that read, so the
  // teams and the sessions the router sees are one snapshot.
  auto doc = registry_store::read(registry);
  if (!doc) return Err("attention_route: registry unreadable (" + doc.error().message() + ")");
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return Err("attention_route: registry unreadable (" + decoded.error().message() + ")");
  auto teams = territory::live_teams_in(decoded->registry);
  auto projects = org_board::scope::project_map(cwd);
  // A missing project map is no failure: without aliases, projects are matched by name alone.
  return from_parts(*entries, teams, projects ? *projects : std::map<std::string, std::string>{},
                    territory::workspace_paths(cwd), std::move(decoded->registry));
}

Router Router::from_parts(const std::vector<Json>& entries, const std::vector<territory::Team>& teams,
                          const std::map<std::string, std::string>& project_map,
                          const std::map<std::string, std::string>& workspace_paths, state::Registry registry) {
  Router r;
  r.registry_ = std::move(registry);
  // A later entry with the same id replaces the earlier one, the opposite of the team maps below.
  for (const auto& e : entries)
    if (e.is_object())
      if (auto id = string_member(e, "id")) r.entries_[*id] = e;
  for (const auto& team : teams) {
    auto& map = team.role_level >= 2 ? r.node_teams_ : r.project_teams_;
    // Each piece of the scope becomes a key to the whole team: with e-inner already claimed, the
    // scope "e-inner,x" adds just x, and a hit on x still reports "e-inner,x".
    for (const auto& piece : territory::scope_members(team.scope))
      if (!piece.empty()) map.emplace(piece, TeamLead{team.scope, team.name});  // the first claim keeps it
  }
  for (const auto& [key, project] : project_map) {
    const auto path = workspace_paths.find(key);
    if (path == workspace_paths.end()) continue;
    std::string_view p = path->second;
    const auto slash = p.rfind('/');
    // The last path segment becomes an alias, so /w/alpha-repo lets "alpha-repo" stand for its
    // project. A path ending in a slash leaves an empty segment and gives no alias.
    const std::string last(slash == std::string_view::npos ? p : p.substr(slash + 1));
    if (!last.empty()) r.project_aliases_.emplace(last, project);
  }
  return r;
}

std::optional<std::string> Router::entry_type(const std::string& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? std::nullopt : string_member(it->second, "type");
}

std::optional<std::string> Router::entry_project(const std::string& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? std::nullopt : string_member(it->second, "project");
}

// The starting id is in the chain even when the graph lacks it, and so is an unknown parent, which
// ends the climb one step later.
std::vector<std::string> Router::parent_chain(const std::string& id) const {
  std::vector<std::string> chain{id};
  std::set<std::string> seen{id};
  std::string at = id;
  for (std::size_t i = 0; i < kMaxLookups; ++i) {
    const auto it = entries_.find(at);
    if (it == entries_.end()) break;
    auto parent = string_member(it->second, "parent");
    if (!parent || parent->empty() || !seen.insert(*parent).second) break;
    chain.push_back(*parent);
    at = *parent;
  }
  return chain;
}

// Walks the chain from its far end, so the topmost epic wins; the node itself counts if it is an
// epic.
std::optional<std::string> Router::outer_epic(const std::vector<std::string>& chain) const {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (entry_type(*it) == "epic") return *it;
  return std::nullopt;
}

// The chain runs from the node upward, so the nearest team wins. The pointer refers into the
// router's own map and is null when no id is claimed.
const TeamLead* Router::first_node_team(const std::vector<std::string>& chain) const {
  for (const auto& id : chain)
    if (auto it = node_teams_.find(id); it != node_teams_.end()) return &it->second;
  return nullptr;
}

Routing Router::route(const attention::AttentionItem& item) const {
  Routing out;
  auto take = [&](const TeamLead& t) {
    out.team = t.first;
    out.lead = t.second;
  };
  // The asking session: by session id first, else by handle.
  const state::RegistryEntry* row = nullptr;
  // A session id outranks the handle; the handle is tried when no row carries that id.
  if (item.asker && item.asker->session_id && !item.asker->session_id->empty()) {
    const std::string& sid = *item.asker->session_id;
    for (const auto& e : registry_.agents)
      if (e.harness_session_id == sid || e.session_id == sid) {
        row = &e;
        break;
      }
  }
  if (!row && item.asker && !item.asker->handle.empty()) row = registry_.find(item.asker->handle);
  // A found row supplies all three fields, even unset ones; the asker's own harness is used just
  // when no row was found.
  if (row) {
    out.session_name = row->name;
    out.harness = row->harness;
    out.model = row->model;
  } else if (item.asker) {
    out.harness = item.asker->harness;
    if (!text::trim(item.asker->handle).empty()) out.session_name = item.asker->handle;
  }

  // The first blocked node replaces the item's node even when it is empty, which then means no
  // node at all.
  std::optional<std::string> node = item.blocks.empty() ? item.node : std::optional(item.blocks.front());
  const bool has_node = names_node(node);
  std::optional<std::string> candidate;
  if (has_node) {
    const auto chain = parent_chain(*node);
    out.epic = outer_epic(chain);
    if (const auto* t = first_node_team(chain)) {
      take(*t);
      return out;
    }
    candidate = entry_project(*node);
  }
  // The asker's own placement counts only while the item's node has given no project.
  if (row && !candidate) {
    if (row->role_scope) {
      const std::string scope = territory::canonical_scope(*row->role_scope);
      if (!scope.empty()) {
        // The scope is reported as the team even if no live team is indexed under it; the lead
        // then stays unset.
        out.team = scope;
        if (auto it = node_teams_.find(scope); it != node_teams_.end())
          out.lead = it->second.second;
        else if (auto it2 = project_teams_.find(scope); it2 != project_teams_.end())
          out.lead = it2->second.second;
      }
    }
    if (!out.team && names_node(row->node)) {
      const auto chain = parent_chain(*row->node);
      out.epic = outer_epic(chain);
      if (const auto* t = first_node_team(chain))
        take(*t);
      else
        candidate = entry_project(*row->node);
    }
  }
  if (!out.team) {
    if (!candidate && !item.project.empty()) candidate = item.project;
    if (candidate) {
      // Aliases apply to whichever source gave the candidate, the graph or the item.
      if (auto alias = project_aliases_.find(*candidate); alias != project_aliases_.end()) candidate = alias->second;
      if (auto it = project_teams_.find(*candidate); it != project_teams_.end()) take(it->second);
    }
  }
  // With no row and no node, a single project team is taken as owner. The set is needed because
  // one team sits in the map once per scope piece.
  if (!out.team && !row && !has_node) {
    std::set<TeamLead> distinct;
    for (const auto& [key, value] : project_teams_) distinct.insert(value);
    if (distinct.size() == 1) take(*distinct.begin());
  }
  if (!out.team) out.lead.reset();
  return out;
}

}  // namespace jiv::attention_route
