/*
 * Reads the whole backlog once and folds each given team's scope over it into one JSON document.
 * The rows, project map, territory view and clock value are shared by two passes of fold_one: the
 * first finds which nodes get listed, the second runs with those nodes' claims. Stuck reports,
 * caps, names and titles are then written into the folds, which are kept by scope and moved into
 * the document last. An unreadable graph is the one failure returned to the caller; other failed
 * reads leave a null, a reason or an absent key. The scope compile turns a comma-separated scope
 * into node ids, through the epic tree or the project map.
 */
#include "board/fold/org_fold.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/fold/fold_one.h"
#include "board/fold/stuck.h"
#include "board/scope/scope.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/verbs/claim_payloads.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "teams/names/team_binding.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"

namespace jiv::org_fold {

namespace {

// The pointer refers into `row` itself, so it lasts only as long as that row is neither changed
// nor destroyed. A missing key, a value that is not a string and a row that is not an object all
// give nullptr, so callers need a single check.
const std::string* text_member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Blank pieces are dropped, so " a , ,x" gives "a" and "x", and "," gives no entries at all. Later
// code relies on no entry being empty.
std::vector<std::string> scope_entries(std::string_view scope) {
  std::vector<std::string> entries;
  while (true) {
    const auto comma = scope.find(',');
    const auto piece = text::trim(scope.substr(0, comma), text::Blanks::Unicode);
    if (!piece.empty()) entries.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    scope.remove_prefix(comma + 1);
  }
  return entries;
}

// An entry as a message quotes it: \n \t \r as such, other controls as \u{hex}.
std::string entry_quoted(std::string_view entry) {
  std::string out = text::debug_quoted(entry);
  // debug_quoted writes NUL as \0; a scope entry shows it as the code point.
  std::string fixed;
  fixed.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Escapes are consumed as whole pairs, so the second backslash of an escaped backslash never
    // starts a new one. An entry made of a backslash and the digit 0 is quoted as two backslashes
    // and a 0; the pair is copied and the 0 stays plain, instead of being taken for a NUL.
    if (out[i] == '\\' && i + 1 < out.size()) {
      if (out[i + 1] == '0') {
        fixed += "\\u{0}";
        ++i;
        continue;
      }
      fixed += out[i];
      fixed += out[++i];
      continue;
    }
    fixed += out[i];
  }
  return fixed;
}

// `entries` must not be empty, since the first one is named in the message for an empty graph;
// compile_forced checks that beforehand. Every entry is verified before the walk starts, so one
// bad entry fails the whole scope and no partial set is returned.
Result<std::vector<std::string>, std::string> epic_scope(const std::vector<std::string>& entries,
                                                         const std::vector<Json>& rows) {
  if (rows.empty())
    return Err("the graph read returned 0 nodes, so " + entry_quoted(entries.front()) + " is unknown, not absent");
  for (const auto& entry : entries) {
    // The first row with the id decides its type, even if a later row of the same id says
    // otherwise.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
      const std::string* id = text_member(r, "id");
      return id != nullptr && *id == entry;
    });
    const std::string* type = row == rows.end() ? nullptr : text_member(*row, "type");
    if (type == nullptr || *type != "epic")
      return Err("team scope " + entry_quoted(entry) + " is not an epic in the graph");
  }
  // Children are collected from all rows, repeated ids included, so a node with two rows can hang
  // below two parents.
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& r : rows) {
    const std::string* id = text_member(r, "id");
    const std::string* parent = text_member(r, "parent");
    if (id != nullptr && parent != nullptr) children[*parent].push_back(*id);
  }
  std::set<std::string> covered;
  std::vector<std::string> stack(entries.begin(), entries.end());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // The insert is what ends the walk on a parent cycle: with x below y and y below x, starting
    // at y covers y, then x, and y is not expanded again. It also absorbs a child that was pushed
    // twice before its first visit.
    if (!covered.insert(id).second) continue;
    if (auto it = children.find(id); it != children.end())
      for (const auto& child : it->second)
        if (!covered.contains(child)) stack.push_back(child);
  }
  return std::vector<std::string>(covered.begin(), covered.end());
}

std::vector<std::string> project_scope(const std::vector<std::string>& entries, const std::vector<Json>& rows,
                                       const std::map<std::string, std::string>& projects) {
  // These views borrow the text of `entries`, which therefore has to outlive the set.
  const std::set<std::string_view> wanted(entries.begin(), entries.end());
  std::set<std::string> covered;
  for (const auto& r : rows) {
    const std::string* id = text_member(r, "id");
    if (id == nullptr) continue;
    const std::string* own = text_member(r, "project");
    std::string_view project = own != nullptr ? std::string_view(*own) : std::string_view();
    // The map is applied once, not followed further. With "al" mapped to "alpha", a row of project
    // "al" matches the entry "alpha" and no longer matches "al". A row without a project looks up
    // the empty string and, unless the map holds that key, stays out, because no entry is empty.
    if (auto it = projects.find(std::string(project)); it != projects.end()) project = it->second;
    if (wanted.contains(project)) covered.insert(*id);
  }
  return std::vector<std::string>(covered.begin(), covered.end());
}

}  // namespace

std::string esc(std::string_view text) { return text::html_escape(text); }

std::string named_ids(const std::vector<std::string>& ids) {
  std::string out;
  // The cut starts at six, not at five: five ids are written in full, while six become the first
  // five and "+1 more".
  const std::size_t shown = ids.size() < 6 ? ids.size() : 5;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  if (shown < ids.size()) out += ", +" + std::to_string(ids.size() - shown) + " more";
  return out;
}

Result<std::vector<std::string>, std::string> compile_forced(
    std::string_view scope, const std::vector<Json>& rows,
    const Result<std::map<std::string, std::string>, std::string>& projects, std::int64_t level) {
  // Emptiness is tested ahead of the level, so a scope of blanks and commas fails the same way for
  // epics and projects. Past this point the project branch cannot fail; a project without rows
  // gives an empty set.
  const auto entries = scope_entries(scope);
  if (entries.empty()) return Err(std::string("a team needs a scope: name an epic or a project"));
  if (level == 2) return epic_scope(entries, rows);
  static const std::map<std::string, std::string> kNoProjects;
  return project_scope(entries, rows, projects ? *projects : kNoProjects);
}

namespace {

// The row fields a fold reads: its own, the scope compile's and the caps'.
const std::vector<std::string> kFoldRowFields = {
    "deferred_kind", "id",         "type",         "parent",        "project",       "status",   "cwd",
    "slug",          "pr_number",  "sessions",     "session_id",    "cost_sessions", "locked_by_harness_session",
    "created_at",    "blocked_by", "blocked_reason", "title",       "completed_at",  "superseded_by",
    "deferred_at",   "plan_path",  "dispatch_hold", "contained_in", "encounters",    "tags",     "difficulty"};

// A team entry's level: an integer within the signed 64-bit range, else none.
std::optional<std::int64_t> level_of(const Json& team) {
  auto it = team.find("level");
  if (it == team.end() || !it->is_number_integer()) return std::nullopt;
  // Without this check an unsigned value above the signed maximum, such as 9223372036854775808,
  // would turn negative in the conversion below and pass as a real level.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

std::uint64_t now_unix_secs() {
  const auto ms = time_text::now_unix_ms();
  // A clock set before 1970 gives 0, because casting a negative value to unsigned would yield an
  // enormous time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

TerritoryView territory_view(const std::filesystem::path& registry, const std::vector<Json>& rows,
                             const Result<std::map<std::string, std::string>, std::string>& projects) {
  auto teams = territory::live_teams(registry);
  if (!teams) return teams.error();
  static const territory::ProjectMap kNoProjects = std::map<std::string, std::string>{};
  const auto owners = territory::node_owners(*teams, rows, projects ? projects : kNoProjects);
  // One scope that fails to compile makes the whole view unknown. Its nodes would otherwise look
  // unowned, so all failures are joined into one reason, as "scope: why; scope: why".
  if (!owners.failures.empty()) {
    std::string why = "a live team's scope does not compile: ";
    for (std::size_t i = 0; i < owners.failures.size(); ++i)
      why += (i ? "; " : "") + owners.failures[i].first + ": " + owners.failures[i].second;
    return why;
  }
  Ownership own;
  own.owners = owners.owners;
  for (const auto& t : *teams) own.live_scopes.insert(t.scope);
  return own;
}

// The claims of the listed nodes by node id, or none when the store was not read.
std::optional<std::map<std::string, Json>> listed_claims(const std::optional<std::filesystem::path>& given,
                                                         const std::vector<std::string>& keys) {
  // A directory given by the caller wins over the global one. Having no directory, a failed
  // listing and a listing that covers no directory all end as "not read", which org_fold passes on
  // through claims_read, apart from a store that was read and holds no claims.
  std::optional<std::filesystem::path> dir = given;
  if (!dir)
    if (auto root = claims_root::global_claims_root()) dir = *root / ".jiv" / "claims";
  if (!dir) return std::nullopt;
  // Expired records are kept: a lapsed claim still says who last held the node.
  auto listing = claims::list_in_result_with_policy({*dir}, std::nullopt, true, false);
  if (!listing || listing->dirs.empty()) return std::nullopt;
  const auto payload = claim_verbs::claim_sweep_payload_from_records(listing->records, std::nullopt, keys, false);
  return claims_by_node(payload);
}

}  // namespace

std::map<std::string, Json> claims_by_node(const Json& payload) {
  std::map<std::string, Json> claims;
  auto rows = payload.is_object() ? payload.find("claims") : payload.end();
  // A payload of another shape gives an empty map, not an error.
  if (rows == payload.end() || !rows->is_array()) return claims;
  for (const auto& c : *rows) {
    auto key = c.is_object() ? c.find("key") : c.end();
    std::string_view id =
        c.is_object() && key != c.end() && key->is_string() ? std::string_view(key->get_ref<const std::string&>()) : "";
    while (id.starts_with("node:")) id.remove_prefix(5);
    claims[std::string(id)] = c;
  }
  return claims;
}

Result<Json, std::string> org_fold(const std::filesystem::path& graph, const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& claims_dir,
                                   const std::filesystem::path& registry, const Json& teams) {
  // 1. Every row, archived ones included: a team's counts cover its whole history.
  std::vector<Json> rows;
  {
    // The inner block ends the connection's life as soon as the rows are in memory, before the
    // folding starts.
    auto conn = backlog::read_connection(graph);
    if (!conn) return Err("graph unreadable: sqlite: " + conn.error().message());
    backlog::RowQuery q;
    q.include_archived = true;
    // The query names its fields, so a fold that begins to read another row field needs that field
    // added to kFoldRowFields as well.
    q.fields = kFoldRowFields;
    auto read = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
    if (!read) return Err("graph unreadable: sqlite: " + read.error().message());
    rows = std::move(*read);
  }
  // 2-4.
  const auto projects = org_board::scope::project_map(cwd);
  // The time is taken once so that ages in all teams and both passes are measured from the same
  // moment.
  const std::uint64_t now = now_unix_secs();
  const TerritoryView territory = territory_view(registry, rows, projects);

  struct Entry {
    std::string scope;
    std::optional<std::int64_t> level;
  };
  // An entry without a text scope is skipped, whereas one without a usable level is kept and comes
  // out as an unresolved fold. A `teams` value that is not an array counts as no teams.
  std::vector<Entry> entries;
  if (teams.is_array())
    for (const auto& t : teams)
      if (const std::string* scope = text_member(t, "scope")) entries.push_back({*scope, level_of(t)});

  // 5. The first pass only names the nodes whose claims the second one needs.
  std::set<std::string> keys;
  for (const auto& e : entries) {
    const Json f = fold_one(e.scope, e.level, rows, projects, std::nullopt, false, territory, now);
    if (auto nodes = f.find("nodes"); nodes != f.end() && nodes->is_array())
      for (const auto& n : *nodes)
        if (const std::string* id = text_member(n, "id")) keys.insert("node:" + *id);
  }
  // 6-7.
  const auto claims = listed_claims(claims_dir, {keys.begin(), keys.end()});
  // Two entries with the same scope share one fold, and the later one's result stays.
  std::map<std::string, Json> folds;
  for (const auto& e : entries)
    folds[e.scope] = fold_one(e.scope, e.level, rows, projects, claims, claims.has_value(), territory, now);

  // 8. Each team's own stuck report.
  std::vector<const Json*> all;
  // The pointers gathered here stay valid because std::map does not move its elements and nothing
  // is added to or removed from `folds` afterwards.
  for (auto& [scope, f] : folds) {
    f["stuck"] = stuck_report({&f});
    all.push_back(&f);
  }
  // 9. The caps, per entry: a later entry of one scope overwrites in place.
  const Caps caps = caps_beside(graph);
  for (const auto& e : entries) {
    // The lookup cannot miss, since the loop above stored a fold for each entry's scope.
    // Unresolved folds are passed over and get no caps.
    auto f = folds.find(e.scope);
    const std::string* status = text_member(f->second, "status");
    if (!e.level || status == nullptr || *status != "ok") continue;
    add_caps(f->second, e.scope, *e.level, rows, projects, caps);
  }
  // 10.
  Json stuck = stuck_report(all);
  std::string line = stuck_line(stuck);
  // 11. Names and titles only where the agents home says where they live.
  if (auto home = paths::AgentsHome::from_env_opt()) {
    const auto store = home->path() / "team_names.json";
    auto put = [&](const char* key, const Result<std::map<std::string, std::string>, std::string>& read) {
      // A failed read leaves the key out of all folds, while a successful read that lacks the
      // scope writes null, so unknown and unnamed stay distinct.
      if (!read) return;
      for (auto& [scope, f] : folds) {
        auto it = read->find(scope);
        f[key] = it != read->end() ? Json(it->second) : Json(nullptr);
      }
    };
    put("name", team_names::live_names(store, registry));
    put("title", team_names::live_titles(store, registry));
  }
  // 12.
  Json doc = Json::object();
  Json scope_nodes = Json::object();
  // Moving empties the folds, so this has to come after the stuck reports, caps and names that
  // read or change them.
  for (auto& [scope, f] : folds) scope_nodes[scope] = std::move(f);
  doc["scope_nodes"] = std::move(scope_nodes);
  doc["stuck"] = std::move(stuck);
  doc["stuck_line"] = std::move(line);
  // Null here says the territory is unknown; an empty object says it is known and no node has an
  // owner.
  if (const auto* own = std::get_if<Ownership>(&territory)) {
    Json owned = Json::object();
    for (const auto& [id, scope] : own->owners) owned[id] = scope;
    doc["owned_scopes"] = std::move(owned);
  } else {
    doc["owned_scopes"] = nullptr;
  }
  return doc;
}

}  // namespace jiv::org_fold
