/*
 * Turns a scope, a list of project names or epic ids, into the sorted backlog node ids it covers,
 * and shares nodes out among teams whose scopes overlap. The graph is read once into JSON entries,
 * a GraphIndex is built over them, and compile_indexed checks the scope's members and hands them
 * to project_rule or epic_rule. From the index on, ids are views into the entries' own strings, so
 * the entries must stay alive and unchanged until the public functions copy the ids out. Ownership
 * tries the teams in owner_order, and the first one to cover a node keeps it.
 */
#include "teams/territory/compile.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "teams/territory/internal/graph_index.h"

namespace jiv::territory {

namespace internal {

const std::string* entry_text(const json_text::Json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  // A JSON null counts as no text, just like a missing key. The pointer refers to the string
  // inside the entry, so it is good only while that entry is alive and unchanged.
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

namespace {

struct EntryTexts {
  const std::string* id = nullptr;
  const std::string* project = nullptr;
  const std::string* parent = nullptr;
};

// The three texts are found in one walk over the entry's few members; an
// object holds each key once.
EntryTexts texts_of(const json_text::Json& e) {
  EntryTexts t;
  if (!e.is_object()) return t;
  for (const auto& [key, value] : e.get_ref<const json_text::Json::object_t&>()) {
    if (!value.is_string()) continue;
    if (key == "id")
      t.id = &value.get_ref<const std::string&>();
    else if (key == "project")
      t.project = &value.get_ref<const std::string&>();
    else if (key == "parent")
      t.parent = &value.get_ref<const std::string&>();
  }
  return t;
}

}  // namespace

GraphIndex::GraphIndex(const GraphEntries& all) : entries(&all) {
  // The id lookup is built beside the other lookups, over the same entries
  // read and nothing else shared: most of either is waiting on entries that
  // other threads built.
  auto by_id = [&] {
    first.reserve(all.size());
    // For a duplicate id the first entry wins, since emplace leaves an existing key alone. The
    // other lookups list the id once per entry, and settle drops the repeats when a scope is
    // compiled.
    for (const auto& e : all)
      if (const EntryTexts t = texts_of(e); t.id) first.emplace(*t.id, &e);
  };
  std::optional<std::thread> beside;
  if (all.size() >= kIndexBesideFrom) {
    try {
      beside.emplace(by_id);
    } catch (const std::system_error&) {
      // No thread to be had: the lookup is built here after the others.
    }
  }
  projects.reserve(all.size());
  for (const auto& e : all) {
    const EntryTexts t = texts_of(e);
    if (!t.id) continue;
    projects.emplace_back(*t.id, t.project ? std::string_view(*t.project) : std::string_view());
    // The key views the entry's own text, not the storage of the projects vector, so growth of
    // that vector cannot invalidate it. Entries without a project text gather under the empty key.
    by_project[projects.back().second].push_back(*t.id);
    if (t.parent) children[*t.parent].push_back(*t.id);
  }
  // The join has to come before the constructor returns, because readers of the id lookup take no
  // lock. A thread that failed to start leaves the optional empty, so that case and a small graph
  // both build the lookup here.
  if (beside)
    beside->join();
  else
    by_id();
}

namespace {

using Map = std::map<std::string, std::string>;

std::string member_quoted(std::string_view member) {
  return text::debug_quoted(member, text::QuoteReach::NonPrintable);
}

std::string join_canonical(const std::vector<std::string>& members) {
  std::string joined;
  for (const auto& m : members) joined += (joined.empty() ? "" : ",") + m;
  return text::canonical_scope(joined);
}

std::string neither_text(std::string_view member) {
  return member_quoted(member) +
         " is neither a configured project nor a backlog node; nothing to lead over (check for a typo)";
}

std::string type_word(const json_text::Json& entry) {
  const std::string* type = entry_text(entry, "type");
  return type ? *type : std::string("node");
}

bool is_epic(const json_text::Json& entry) {
  const std::string* type = entry_text(entry, "type");
  return type && *type == "epic";
}

// Null means that no entry has this text id. Callers rely on that to tell an unknown member from a
// node of the wrong type.
const json_text::Json* first_entry(const GraphIndex& index, std::string_view id) {
  auto it = index.first.find(id);
  return it == index.first.end() ? nullptr : it->second;
}

// Sorted as a set of the ids would hold them, each once.
void settle(std::vector<std::string_view>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Takes a scope already resolved to the map's values and matches each project text of the graph
// against it. With "pa" mapped to "Alpha", the scope "Alpha" gathers the ids filed under "Alpha"
// and those filed under "pa".
IndexedCompiled project_rule(std::string resolved, const GraphIndex& index, const Map& map) {
  IndexedCompiled c;
  const std::vector<std::string> wanted = scope_members(resolved);
  const std::set<std::string, std::less<>> names(wanted.begin(), wanted.end());
  for (const auto& [project, ids] : index.by_project) {
    // A project text that the map does not know stands for itself, so it can still match a
    // resolved name spelled the same way.
    std::string_view name = project;
    if (auto it = map.find(std::string(project)); it != map.end()) name = it->second;
    if (names.contains(name)) c.nodes.insert(c.nodes.end(), ids.begin(), ids.end());
  }
  settle(c.nodes);
  c.scope = std::move(resolved);
  return c;
}

// Every epic named is an id of the index (the caller found each one there).
IndexedCompiled epic_rule(std::string resolved, const GraphIndex& index) {
  IndexedCompiled c;
  std::vector<std::string_view> stack;
  auto push_children = [&](std::string_view id) {
    if (auto it = index.children.find(id); it != index.children.end())
      stack.insert(stack.end(), it->second.begin(), it->second.end());
  };
  const std::vector<std::string> epics = scope_members(resolved);
  for (const auto& epic : epics) {
    // The id is taken from the index and not from the local epics vector, whose strings die with
    // this call while the views in the result live on.
    if (auto it = index.first.find(epic); it != index.first.end()) c.nodes.push_back(it->first);
    push_children(epic);
  }
  // A cycle of parent links meets a taken id and stops there.
  std::unordered_set<std::string_view> taken;
  // The epics named in the scope are not put in the taken set, so one reached again through a
  // parent link is listed twice. For E3 and A, each the parent of the other, the walk gives E3, A,
  // E3, then meets A again and stops; settle leaves A, E3.
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    if (!taken.insert(id).second) continue;
    c.nodes.push_back(id);
    push_children(id);
  }
  settle(c.nodes);
  c.scope = std::move(resolved);
  return c;
}

std::string describe(const std::string& member, const GraphIndex& index, const Map& map) {
  // The map is asked before the graph, as in compile_indexed, so a name that is both is described
  // as a project, under its resolved name.
  if (auto it = map.find(member); it != map.end()) return it->second + " (a project)";
  const json_text::Json* e = first_entry(index, member);
  if (!e) return member + " (not a configured project or a known node)";
  if (is_epic(*e)) return member + " (an epic)";
  return member + " (a " + type_word(*e) + ", not an epic)";
}

}  // namespace

// The binary search depends on settle having sorted the ids; both rules call it last on their node
// list.
bool IndexedCompiled::covers(std::string_view id) const { return std::binary_search(nodes.begin(), nodes.end(), id); }

Compiled IndexedCompiled::copied() const {
  Compiled out;
  out.scope = scope;
  // Already in the set's order: each id goes in at the end.
  for (std::string_view id : nodes) out.nodes.emplace_hint(out.nodes.end(), id);
  return out;
}

Result<IndexedCompiled, std::string> compile_indexed(std::string_view scope, const GraphIndex& index,
                                                     const ProjectMap& projects) {
  const std::vector<std::string> members = scope_members(scope);
  if (members.empty()) return Err(std::string("a team needs a scope: name an epic or a project"));
  // Without the map no member can be told apart as project or epic, so even a scope that names
  // only an epic is refused with the map's error.
  if (!projects) return Err(projects.error());
  const Map& map = *projects;
  const bool had_nodes = !index.entries->empty();
  if (members.size() == 1) {
    const std::string& m = members.front();
    // A configured project wins over a node with the same id. The mapped value becomes the scope,
    // so "pa" compiles as "Alpha".
    if (auto it = map.find(m); it != map.end()) return project_rule(it->second, index, map);
    const json_text::Json* e = first_entry(index, m);
    if (!e) return Err(member_not_found(m, had_nodes, neither_text(m)));
    if (!is_epic(*e)) return Err("team scope " + member_quoted(m) + " is not an epic in the graph");
    return epic_rule(m, index);
  }
  std::vector<std::string> project_list, other_list;
  for (const auto& m : members) {
    if (auto it = map.find(m); it != map.end())
      project_list.push_back(it->second);
    else
      other_list.push_back(m);
  }
  // Mixed kinds are refused before the graph is checked for being empty, and a member that is not
  // a project counts as the other kind even when it is unknown. The text describes each member so
  // that the odd one shows.
  if (!project_list.empty() && !other_list.empty()) {
    std::string list;
    for (const auto& m : members) list += (list.empty() ? "" : ", ") + describe(m, index, map);
    return Err("a multi-scope team rules PROJECTS or EPICS, never both at once: " + list +
               ". Name projects only (a portfolio) or epics only (a set).");
  }
  if (other_list.empty()) return project_rule(join_canonical(project_list), index, map);
  if (!had_nodes) return Err(member_not_found(members.front(), false, std::string()));
  // Members are checked in the order given and the first bad one decides the text: "E1,qq,T2"
  // reports qq, although T2 is not an epic either.
  for (const auto& m : members) {
    const json_text::Json* e = first_entry(index, m);
    if (!e) return Err(neither_text(m));
    if (!is_epic(*e))
      return Err(member_quoted(m) + " is a " + type_word(*e) +
                 ", not an epic. Implementers get no teams - a single node is work, not a territory. Team the "
                 "epic above it, or its project.");
  }
  return epic_rule(join_canonical(members), index);
}

const Result<IndexedCompiled, std::string>& Compilations::of(const std::string& scope) {
  if (auto it = done_.find(scope); it != done_.end()) return it->second;
  // Refusals are kept like successes. Adding to a std::map does not move its elements, so
  // references handed out earlier stay valid while later scopes are compiled; OwnerOf stores
  // pointers that rely on this.
  return done_.emplace(scope, compile_indexed(scope, index_, projects_)).first->second;
}

std::vector<const Team*> owner_order(const std::vector<Team>& teams) {
  std::vector<const Team*> order;
  order.reserve(teams.size());
  for (const auto& t : teams) order.push_back(&t);
  // A higher role_level goes first, and equal levels go by scope text. Teams equal in both keep
  // their input order, which makes the owner of a node repeatable.
  std::stable_sort(order.begin(), order.end(), [](const Team* a, const Team* b) {
    if (a->role_level != b->role_level) return a->role_level > b->role_level;
    return a->scope < b->scope;
  });
  return order;
}

NodeOwners node_owners_indexed(const std::vector<Team>& teams, const GraphIndex& index, const ProjectMap& projects) {
  Compilations compilations(index, projects);
  NodeOwners out;
  for (const Team* t : owner_order(teams)) {
    const auto& compiled = compilations.of(t->scope);
    if (!compiled) {
      out.failures.emplace_back(t->scope, compiled.error());
      continue;
    }
    // emplace does not replace an existing owner, so the order of the loop alone decides who gets
    // a shared node.
    for (std::string_view node : compiled->nodes) out.owners.emplace(std::string(node), t->scope);
  }
  return out;
}

// Keeps pointers into both the teams and the compilations, so both must outlive this object and
// the teams vector must not change. Teams whose scope was refused are left out and never own a
// node.
OwnerOf::OwnerOf(const std::vector<Team>& teams, Compilations& compilations) {
  for (const Team* t : owner_order(teams))
    if (const auto& compiled = compilations.of(t->scope)) order_.emplace_back(&t->scope, &*compiled);
}

const std::string* OwnerOf::operator()(std::string_view id) const {
  for (const auto& [scope, compiled] : order_)
    if (compiled->covers(id)) return scope;
  return nullptr;
}

}  // namespace internal

Result<GraphEntries, std::string> graph_entries() {
  const std::filesystem::path path = org_board::scope::graph_json_path();
  auto fail = [&](const backlog::DbError& e) {
    return "territory: graph unreadable (" + path.string() + "): " + e.message();
  };
  auto conn = backlog::read_connection(path);
  if (!conn) return Err(fail(conn.error()));
  backlog::RowQuery q;
  // Archived nodes are asked for too, so a walk down parent links does not lose the descendants of
  // an archived epic.
  q.include_archived = true;
  q.fields = std::vector<std::string>{"id",     "type",         "parent",        "project",    "cwd",
                                      "status", "completed_at", "superseded_by", "deferred_at"};
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!rows) return Err(fail(rows.error()));
  return std::move(*rows);
}

Result<Compiled, std::string> compile_territory(std::string_view scope, const GraphEntries& entries,
                                                const ProjectMap& projects) {
  // The temporary index is gone after this line, but the result's views point into the entries,
  // which the caller still holds, so copying them afterwards works.
  auto c = internal::compile_indexed(scope, internal::GraphIndex(entries), projects);
  if (!c) return Err(c.error());
  return c->copied();
}

Result<std::set<std::string>, std::string> compile_scope_ids(std::string_view scope, const GraphEntries& entries,
                                                             const ProjectMap& projects) {
  auto c = compile_territory(scope, entries, projects);
  if (!c) return Err(c.error());
  return std::move(c->nodes);
}

std::string member_not_found(std::string_view member, bool graph_had_nodes, std::string message) {
  // A read without nodes says nothing about the member, so the caller's message, which would call
  // it absent, is replaced.
  if (graph_had_nodes) return message;
  return "the graph read returned 0 nodes, so " + text::debug_quoted(member, text::QuoteReach::NonPrintable) +
         " is unknown, not absent";
}

NodeOwners node_owners(const std::vector<Team>& teams, const GraphEntries& entries, const ProjectMap& projects) {
  return internal::node_owners_indexed(teams, internal::GraphIndex(entries), projects);
}

}  // namespace jiv::territory
