/*
 * Joins the live teams, the graph, the configured projects and the node claims into one JSON row
 * per territory. `territory_rows` reads the cap, the teams and the graph, then `rows_over` uses
 * one index over that graph both to lay out the territories and to compile their scopes. A failed
 * read of teams, graph or claims replaces the whole list with one failure row, while a scope that
 * does not compile spoils only its own row.
 */
#include "teams/territory/territory_rows.h"

#include <cstdio>
#include <limits>
#include <map>
#include <system_error>

#include "board/scope/scope.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "teams/territory/internal/graph_index.h"
#include "teams/territory/workspace.h"

namespace jiv::territory {

namespace {

using json_text::Json;
namespace fs = std::filesystem;

// The project a member (or an epic's `project`) stands for: a short name is its
// project's name, so a team over a short name covers its project and works in
// that project's checkout; a name the map does not know stays as written.
std::string project_of(const std::string& member, const ProjectMap& projects) {
  if (projects)
    if (auto it = projects->find(member); it != projects->end()) return it->second;
  return member;
}

std::vector<Territory> territories_with(const std::vector<Team>& teams, const internal::GraphIndex& index,
                                        const ProjectMap& projects, const std::map<std::string, std::string>& paths) {
  auto workspace_of = [&](const std::string& project) {
    auto it = paths.find(project);
    return it == paths.end() ? std::string() : it->second;
  };
  // Holds resolved project names, the same spelling as the keys of `paths`: a team over the short
  // name "pa" enters "Alpha" here, which keeps Alpha out of the leadless loop below.
  std::set<std::string> covered;
  std::vector<Territory> out;
  for (const Team& team : teams) {
    Territory t;
    t.scope = team.scope;
    t.members = scope_members(team.scope);
    t.rung = team.role_level;
    // At level 2 the first member is looked up as a graph id and its project gives the workspace.
    // Nothing enters `covered`, so that project can still get a leadless row of its own.
    if (team.role_level == 2) {
      if (!t.members.empty())
        if (auto it = index.first.find(t.members.front()); it != index.first.end())
          if (const std::string* p = internal::entry_text(*it->second, "project"); p && !p->empty()) {
            t.project = project_of(*p, projects);
            t.workspace = workspace_of(t.project);
          }
    } else {
      for (const auto& m : t.members) covered.insert(project_of(m, projects));
      // A team over several projects covers them all but works in the first: "Alpha,Beta" gets
      // Alpha's checkout.
      if (!t.members.empty()) {
        t.project = project_of(t.members.front(), projects);
        t.workspace = workspace_of(t.project);
      }
    }
    out.push_back(std::move(t));
  }
  for (const auto& [name, path] : paths) {
    if (covered.contains(name)) continue;
    Territory t;
    t.scope = name;
    t.members = {name};
    t.project = name;
    t.workspace = path;
    t.leadless = true;
    t.rung = 1;
    out.push_back(std::move(t));
  }
  return out;
}

std::uint32_t cap_for(const fs::path& dir) {
  const auto v = agents_config::config_lookup(dir, {"agents", "max_live_per_territory"});
  const auto n = v ? v->as_integer() : std::nullopt;
  if (!n || *n <= 0) return 4;
  // Too large a value is clamped, not wrapped: 5000000000 becomes 4294967295.
  return *n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(*n);
}

Json failure_rows(const std::string& reason, std::uint32_t cap) {
  Json row = Json::object();
  row["membership"] = "unknown";
  row["reason"] = reason;
  row["cap"] = cap;
  return Json::array({row});
}

fs::path config_dir() {
  // The error code form does not throw when the working directory is gone; "." stands in for it.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

}  // namespace

std::vector<Territory> territories_in(const std::vector<Team>& teams, const GraphEntries& entries,
                                      const fs::path& dir) {
  return territories_with(teams, internal::GraphIndex(entries), org_board::scope::project_map(dir),
                          workspace_paths(dir));
}

Result<std::vector<Territory>, std::string> resolve_territories(const fs::path& dir, const fs::path& registry) {
  // The registry is read first, so when both stores are broken its error is the one reported.
  auto teams = live_teams(registry);
  if (!teams) return Err(teams.error());
  auto entries = graph_entries();
  if (!entries) return Err(entries.error());
  return territories_in(*teams, *entries, dir);
}

Result<std::set<std::string>, std::string> live_node_claims() {
  const auto base = claims_root::global_claims_root();
  if (!base) return Err(std::string("territory: claims path unavailable from JIV_CLAIMS_ROOT or HOME"));
  auto listing = claims::list_in_result_with_policy({*base / ".jiv" / "claims"}, "node:", false, false);
  if (!listing) return Err("territory: claims unreadable: " + listing.error());
  std::set<std::string> out;
  // 5 is the length of "node:", so "node:T1" yields "T1"; the prefix is checked before the cut.
  for (const auto& rec : listing->records)
    if (rec.key.starts_with("node:")) out.insert(rec.key.substr(5));
  return out;
}

namespace {

// The rows of the live teams over one graph read.
Json rows_over(const std::vector<Team>& teams, const GraphEntries& entries, const fs::path& dir,
               std::uint32_t cap) {
  // One index over the one graph read serves every compilation of this call.
  const internal::GraphIndex index(entries);
  const ProjectMap projects = org_board::scope::project_map(dir);
  const std::vector<Territory> territories = territories_with(teams, index, projects, workspace_paths(dir));
  auto claimed = live_node_claims();
  if (!claimed) return failure_rows(claimed.error(), cap);
  std::map<std::string, std::string> holders;
  for (const Team& t : teams) holders.emplace(t.scope, t.name);
  internal::Compilations compilations(index, projects);
  const internal::OwnerOf owner_of(teams, compilations);
  Json rows = Json::array();
  for (const Territory& t : territories) {
    // Keys print in the order they are set here, and the tests compare whole lines, so moving an
    // assignment changes the output.
    Json row = Json::object();
    row["scope"] = t.scope;
    const auto& compiled = compilations.of(t.scope);
    row["membership"] = compiled ? "ok" : "unknown";
    row["rung"] = t.rung;
    row["leadless"] = t.leadless;
    if (auto h = holders.find(t.scope); h != holders.end())
      row["holder"] = h->second;
    else
      row["holder"] = nullptr;
    // Taken from the scope, not from the graph: a rung 2 team over an unknown "zz" still shows
    // "zz" as its mission.
    if (t.rung == 2 && !t.members.empty())
      row["mission"] = t.members.front();
    else
      row["mission"] = nullptr;
    if (compiled) {
      // The claimed nodes are few beside a territory's nodes: each is looked up
      // in the territory, and its owner found only when it is there.
      std::uint64_t live = 0;
      for (const std::string& node : *claimed) {
        // Covering a node is not enough to count it. With T1 under epic E1 in project Alpha, a
        // claim on T1 counts for the team that owns E1 and not for leadless Alpha, which counts
        // only nodes without an owner.
        if (!compiled->covers(node)) continue;
        const std::string* owner = owner_of(node);
        if (t.leadless ? owner == nullptr : (owner != nullptr && *owner == t.scope)) ++live;
      }
      row["live"] = live;
    } else {
      // Null, not 0, so that an unknown membership is not read as an idle territory.
      row["live"] = nullptr;
    }
    row["cap"] = cap;
    if (!compiled) row["reason"] = compiled.error();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Json territory_rows(const fs::path& dir, const fs::path& registry) {
  // Read before the stores, because the failure rows carry the cap too.
  const std::uint32_t cap = cap_for(dir);
  auto teams = live_teams(registry);
  if (!teams) return failure_rows(teams.error(), cap);
  auto entries = graph_entries();
  if (!entries) return failure_rows(entries.error(), cap);
  // The index points into the entries and ends with this call, so they may be moved away only
  // afterwards.
  Json rows = rows_over(*teams, *entries, dir, cap);
  // The graph's rows are freed beside the answer rather than before it.
  graph_store::let_go_rows(std::move(*entries));
  return rows;
}

int run_territory_rows(std::span<const std::string> /*args*/) {
  const Json rows = territory_rows(config_dir(), paths::AgentsHome::from_env().registry_json());
  std::string line;
  // If serialising throws, the output is still one line of valid JSON and the exit status stays 0.
  try {
    line = json_text::compact_dumps(rows, false);
  } catch (const nlohmann::json::exception&) {
    line = "[]";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::territory
