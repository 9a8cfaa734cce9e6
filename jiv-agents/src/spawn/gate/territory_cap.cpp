// The territory and blueprint caps: how many agents may work inside one team's
// (or one project's unowned) backlog nodes, and how many blueprint sessions may
// plan at once, machine-wide and per territory.
#include <cstdio>

#include <fmt/format.h>

#include "board/scope/scope.h"
#include "claims/store/claims.h"
#include "config/agents_config/agents_guard_settings.h"
#include "config/agents_config/agents_limits.h"
#include "home/paths/paths.h"
#include "registry/identity/naming.h"
#include "registry/row/registry_entry.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/spawn_gate.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"
#include "teams/territory/territory_rows.h"

namespace jiv::spawn_gate {

namespace fs = std::filesystem;

namespace {

// The pointer refers into obj and lasts only as long as obj stays alive and unchanged. A
// non-object, a missing key and a non-string all give null; an empty string is returned as it is.
const std::string* text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Notes go to stderr, which keeps stdout free for the single verdict line.
void print_notes(const std::vector<std::string>& notes) {
  for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
}

Json refused(const char* reason) { return Json{{"status", "refused"}, {"reason", reason}}; }

// The answer line of a cap: one compact object, or "{}" if it cannot be written.
std::string line_of(const Json& answer) {
  // A failure to serialize must not turn a refusal into an exception. The "{}" line still refuses:
  // answer_refusal finds no reason in it and uses its fallback.
  try {
    return json_text::compact_dumps(answer);
  } catch (const std::exception&) {
    return "{}";
  }
}

// A refusal from an answer line; a line that is not JSON still refuses.
Refusal answer_refusal(const std::string& line, std::int32_t code, const char* fallback, const char* axis) {
  auto parsed = json_text::parse(line);
  Json receipt = parsed ? std::move(*parsed) : refused(fallback);
  // r points into receipt, so the text is copied into reason before receipt is moved away in the
  // return.
  const std::string* r = text_member(receipt, "reason");
  std::string reason = r ? *r : std::string(fallback);
  return Refusal::with_receipt(code, std::move(receipt)).ev("reason", reason).ev("axis", axis);
}

// The shared answer for a node whose territory, or whose count, cannot be established. It is a
// refusal, so missing knowledge never admits a worker.
Json unknown_answer(const std::string& node, std::uint32_t cap) {
  Json a = refused("territory_unknown");
  a["node"] = node;
  a["max_live_per_territory"] = cap;
  return a;
}

}  // namespace

// Resolves a node to the set of nodes that share its cap: those of the owning team, or else the
// unowned nodes of the same project. Nullopt means the territory could not be determined, and both
// cap checks refuse on it; notes tells why when the teams could not be read or compiled.
std::optional<NodeTerritory> territory_of_node(const fs::path& cwd, const fs::path& registry, const std::string& node,
                                               std::vector<std::string>& notes) {
  auto entries = territory::graph_entries();
  if (!entries) return std::nullopt;
  const Json* entry = nullptr;
  for (const auto& e : *entries) {
    if (const auto* id = text_member(e, "id"); id && *id == node) {
      entry = &e;
      break;
    }
  }
  if (!entry) return std::nullopt;
  auto teams = territory::live_teams(registry);
  if (!teams) {
    notes.push_back(teams.error() + "; refusing");
    return std::nullopt;
  }
  territory::ProjectMap projects = org_board::scope::project_map(cwd);
  // Without a project map the work goes on with an empty one, unlike unreadable teams, which end
  // the lookup.
  if (!projects) projects = std::map<std::string, std::string>{};
  const auto owners = territory::node_owners(*teams, *entries, projects);
  // One team that does not compile makes every node unknown, even one with a known owner, because
  // the ownership map is then incomplete.
  if (!owners.failures.empty()) {
    for (const auto& [scope, reason] : owners.failures)
      notes.push_back(fmt::format("territory: team {} uncompilable: {}", scope, reason));
    return std::nullopt;
  }
  NodeTerritory t;
  if (auto own = owners.owners.find(node); own != owners.owners.end()) {
    t.name = own->second;
    // The owner map runs from node to team, so the team's whole territory is collected by scanning
    // it for the same owner.
    for (const auto& [id, owner] : owners.owners)
      if (owner == own->second) t.nodes.insert(id);
    return t;
  }
  const std::string* project = text_member(*entry, "project");
  // A node with neither an owner nor a project belongs to no territory, and so stays unknown.
  if (!project || project->empty()) return std::nullopt;
  // For a project named web the territory is called "loose:web"; leadless marks that no team owns
  // it.
  t.name = "loose:" + *project;
  t.leadless = true;
  for (const auto& e : *entries) {
    const auto* id = text_member(e, "id");
    if (!id || owners.owners.count(*id)) continue;
    const auto* p = text_member(e, "project");
    // An entry without a project compares as an empty string, which cannot match since *project is
    // not empty here.
    if ((p ? *p : std::string()) == *project) t.nodes.insert(*id);
  }
  return t;
}

// Returns nullopt when there is room, otherwise the refusal line that territory_refusal turns into
// a Refusal. It counts the territory's nodes that hold a live claim. With cap 2, nodes {a, b, c}
// and claims {b, c, x}, the count is 2 and the answer is a refusal.
std::optional<std::string> check_territory_cap(const fs::path& cwd, const fs::path& registry, const std::string& node,
                                               std::uint32_t cap) {
  std::vector<std::string> notes;
  auto territory = territory_of_node(cwd, registry, node, notes);
  print_notes(notes);
  if (!territory) return line_of(unknown_answer(node, cap));
  auto claimed = territory::live_node_claims();
  if (!claimed) {
    std::fprintf(stderr, "%s\n", claimed.error().c_str());
    // Claims that cannot be read refuse too, with the cause in detail; taking them as zero would
    // lift the cap.
    Json a = unknown_answer(node, cap);
    a["detail"] = claimed.error();
    return line_of(a);
  }
  // Walks the smaller set and looks up in the larger. The address comparison on the next line
  // tells which one was picked, so large is the other set even when the sizes are equal.
  const auto& small = territory->nodes.size() <= claimed->size() ? territory->nodes : *claimed;
  const auto& large = &small == &territory->nodes ? *claimed : territory->nodes;
  std::uint32_t count = 0;
  for (const auto& id : small) count += large.count(id) ? 1 : 0;
  // The count is taken before the newcomer is added, so reaching the cap already refuses, and a
  // cap of 0 refuses everything.
  if (count < cap) return std::nullopt;
  Json a = refused("territory_cap");
  a["territory"] = territory->name;
  a["count"] = count;
  a["current_count"] = count;
  a["max_live_per_territory"] = cap;
  return line_of(a);
}

// Code 86 and the axis also apply to a territory_unknown line; its own reason is kept, and
// "territory_cap" is used only when the line has none.
Refusal territory_refusal(const std::string& line) { return answer_refusal(line, 86, "territory_cap", "territory"); }

// Prints the verdict for one node and exits 0 whatever it is, so callers must read the JSON; 2
// means only that the node was not given.
int run_territory_verdict(std::span<const std::string> words) {
  std::optional<std::string> node;
  // The last --node wins, and a trailing one without a value clears an earlier one: "--node a
  // --node" ends in the error below. Other words are skipped.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--node") continue;
    if (i + 1 < words.size())
      node = words[++i];
    else
      node.reset();
  }
  if (!node) {
    std::fprintf(stderr, "territory-verdict: --node is required\n");
    return 2;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const fs::path registry = paths::AgentsHome::from_env().registry_json();
  const std::uint32_t cap = agents_config::territory_max_live(cwd);
  std::vector<std::string> notes;
  auto territory = territory_of_node(cwd, registry, *node, notes);
  print_notes(notes);
  Json verdict;
  if (!territory) {
    verdict = Json{{"verdict", "territory_unknown"},
                   {"reason", "territory_unknown"},
                   {"node", *node},
                   {"max_live_per_territory", cap}};
  } else {
    std::vector<std::string> row_notes;  // the count's notes are not the verdict's
    std::uint32_t count = 0;
    // This counts registry rows, whereas check_territory_cap counts claimed nodes: two rows on the
    // same node count as 2 here but 1 there.
    for (const auto& row : live_rows(registry, row_notes))
      if (row.node && territory->nodes.count(*row.node)) ++count;
    if (count >= cap)
      verdict = Json{{"verdict", "territory_cap"},       {"reason", "territory_cap"},
                     {"territory", territory->name},     {"leadless", territory->leadless},
                     {"count", count},                   {"current_count", count},
                     {"max_live_per_territory", cap}};
    else
      verdict = Json{{"verdict", "ok"},
                     {"territory", territory->name},
                     {"leadless", territory->leadless},
                     {"current_count", count},
                     {"max_live_per_territory", cap}};
  }
  std::printf("%s\n", line_of(verdict).c_str());
  return 0;
}

// Applies to names that parse with the verb bp; others pass at once. The machine-wide cap comes
// first because it needs only the rows, and the territory is resolved only when that cap leaves
// room. The result is nullopt to go on, or a refusal line for blueprint_refusal.
std::optional<std::string> check_blueprint_cap(const fs::path& cwd, const fs::path& registry, const std::string& name,
                                               const std::optional<std::string>& node,
                                               const std::vector<state::RegistryEntry>& rows) {
  auto parsed = naming::parse_dispatch_agent_name(name);
  if (!parsed || parsed->verb != "bp") return std::nullopt;
  // Holds pointers into rows, so rows must outlive it. Liveness is not tested here: each bp row
  // the caller passes counts.
  std::vector<const state::RegistryEntry*> live;
  for (const auto& row : rows) {
    auto p = naming::parse_dispatch_agent_name(row.name);
    if (p && p->verb == "bp") live.push_back(&row);
  }
  // The node argument comes first, then the node parsed from the name, and last a placeholder, so
  // the remedy can be written even when no node is known.
  const std::string label = node ? *node : parsed->node ? *parsed->node : std::string("<node>");
  const std::string remedy =
      fmt::format("plan it in a native subagent: /jiv:blueprint subagent {} (law d-94853e86)", label);
  // A missing value and 0 both give the fallback, so these settings cannot switch blueprints off
  // or lift the cap.
  auto setting = [&](const char* key, std::uint32_t fallback) {
    auto v = agents_config::blueprint_profile_value(cwd, key);
    return v && *v != 0 ? *v : fallback;
  };
  auto names = [](const std::vector<const state::RegistryEntry*>& of) {
    Json a = Json::array();
    for (const auto* r : of) a.push_back(r->name);
    return a;
  };
  const std::uint32_t max_live = setting("max_live", 5);
  // With the fallback of 5, four live sessions let a fifth through to the territory check, and
  // five refuse a sixth.
  if (live.size() >= max_live) {
    Json a = refused("blueprint_cap");
    a["count"] = live.size();
    a["max_live"] = max_live;
    a["live_blueprints"] = names(live);
    a["remedy"] = remedy;
    return line_of(a);
  }
  // Without the node argument only the machine-wide cap holds; a node found in the name serves the
  // remedy text alone.
  if (!node) return std::nullopt;
  const std::uint32_t per_territory = setting("max_live_per_territory", 1);
  std::vector<std::string> notes;
  auto territory = territory_of_node(cwd, registry, *node, notes);
  print_notes(notes);
  if (!territory) return line_of(unknown_answer(*node, per_territory));
  std::vector<const state::RegistryEntry*> inside;
  // A session whose row has no node counts machine-wide but in no territory.
  for (const auto* r : live)
    if (r->node && territory->nodes.count(*r->node)) inside.push_back(r);
  // With the fallback of 1, a single session already inside the territory refuses the next one.
  if (inside.size() < per_territory) return std::nullopt;
  Json a = refused("blueprint_territory_cap");
  a["territory"] = territory->name;
  a["count"] = inside.size();
  a["max_live_per_territory"] = per_territory;
  a["live_blueprints"] = names(inside);
  a["remedy"] = remedy;
  return line_of(a);
}

// Code 88 covers both blueprint caps and an unknown territory; the reason inside the line tells
// them apart.
Refusal blueprint_refusal(const std::string& line) { return answer_refusal(line, 88, "blueprint_cap", "blueprint"); }

}  // namespace jiv::spawn_gate
