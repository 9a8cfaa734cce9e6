/*
 * Stores backlog nodes in SQLite and maps the rows back. A node is spread over a wide `nodes` row,
 * up to one row each in the dispatch, provenance and supersession tables, and an `extras` JSON
 * text for what has no column. `save` builds all values first, reads the stored rows once, then
 * writes only what differs, though the `nodes` row is written on each save to raise its version.
 * Nodes kept as whole JSON bodies live in `nodes_raw`, and the version numbers carry over between
 * the two tables. The mapping functions read columns by position, so SELECT lists, parameter
 * numbers and arrays must change together.
 */
#include "graph/tables/nodes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "graph/tables/costs.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/sessions.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::nodes {

using namespace table_util;
using model::Node;

namespace {

// Each of these columns gets its own stamp check in the `nodes` table. A new time column belongs
// here as well as in the column list.
const char* const kStampColumns[] = {"created_at", "touched_at",  "completed_at", "deferred_at",
                                     "queued_at",  "reopened_at", "archived_at"};

std::string nodes_ddl() {
  using schema_v4::iso_check;
  // IF NOT EXISTS leaves an existing table as it is, so a column added to this text appears in new
  // databases only; older ones need a migration.
  std::string s =
      "CREATE TABLE IF NOT EXISTS nodes (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  ordinal INTEGER NOT NULL,\n"
      "  slug TEXT NOT NULL UNIQUE,\n"
      "  title TEXT NOT NULL,\n"
      "  kind TEXT,\n"
      "  status TEXT NOT NULL,\n"
      "  priority TEXT NOT NULL CHECK (priority IN ('p0','p1','p2','p3')),\n"
      "  rank REAL,\n"
      "  project TEXT,\n"
      "  cwd TEXT,\n"
      "  domain TEXT,\n"
      "  estimate TEXT,\n"
      "  difficulty TEXT,\n"
      "  description TEXT,\n"
      "  plan_path TEXT,\n"
      "  parent_id TEXT,\n"
      "  contained_in TEXT,\n"
      "  superseded_by TEXT,\n"
      "  caused_by TEXT,\n"
      "  fixes_pr INTEGER,\n"
      "  ownership_defect TEXT,\n"
      "  created_at TEXT,\n"
      "  touched_at TEXT,\n"
      "  completed_at TEXT,\n"
      "  completion_note TEXT,\n"
      "  deferred_at TEXT,\n"
      "  deferred_reason TEXT,\n"
      "  deferred_kind TEXT,\n"
      "  queued_at TEXT,\n"
      "  queued_reason TEXT,\n"
      "  reopened_at TEXT,\n"
      "  reopened_reason TEXT,\n"
      "  archived_at TEXT,\n"
      "  session_id TEXT REFERENCES agent_sessions(id),\n"
      "  has_brief INTEGER,\n"
      "  blocks_everything INTEGER,\n"
      "  cost_usd REAL,\n"
      "  vision_path TEXT,\n"
      "  artifact_url TEXT,\n"
      "  extras TEXT NOT NULL DEFAULT '{}',\n"
      "  version INTEGER NOT NULL DEFAULT 0 CONSTRAINT nodes_version_nonnegative CHECK (version >= 0)";
  // The helper's column must come before the checks, since SQLite takes table constraints only
  // after the last column.
  s += schema_v4::updated("nodes");
  for (const char* c : kStampColumns) s += ",\n  " + iso_check("nodes", c);
  s += "\n);\n";
  s += "CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(parent_id);\n";
  s += "CREATE INDEX IF NOT EXISTS nodes_status ON nodes(status, project);\n";
  s += "CREATE INDEX IF NOT EXISTS nodes_archive ON nodes(archived_at);\n";
  return s;
}

// The first three tables hold at most one row per node and follow it out through the cascade.
// `nodes_raw` has no reference to `nodes`, so its rows stay until `delete_raw` removes them.
std::string side_ddl() {
  std::string s =
      "CREATE TABLE IF NOT EXISTS node_dispatch (\n"
      "  node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,\n"
      "  verb TEXT,\n"
      "  brief TEXT,\n"
      "  model TEXT REFERENCES models(id)";
  s += schema_v4::stamps("node_dispatch") + "\n);\n";
  s += "CREATE TABLE IF NOT EXISTS node_provenance (\n"
       "  node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,\n"
       "  source TEXT,\n"
       "  source_kind TEXT,\n"
       "  source_project TEXT,\n"
       "  source_session_id TEXT REFERENCES agent_sessions(id),\n"
       "  source_harness TEXT REFERENCES harnesses(id),\n"
       "  source_cwd TEXT,\n"
       "  source_node_id TEXT,\n"
       "  source_plan_path TEXT,\n"
       "  source_inbox_msg TEXT,\n"
       "  spawned_by_session TEXT REFERENCES agent_sessions(id),\n"
       "  spawned_by_harness TEXT REFERENCES harnesses(id),\n"
       "  spawned_by_cwd TEXT,\n"
       "  think_session_id TEXT REFERENCES agent_sessions(id),\n"
       "  think_output_path TEXT,\n"
       "  request_origin TEXT,\n"
       "  origin_evidence TEXT";
  s += schema_v4::stamps("node_provenance") + "\n);\n";
  s += "CREATE TABLE IF NOT EXISTS supersessions (\n"
       "  node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,\n"
       "  successor_id TEXT,\n"
       "  cause TEXT,\n"
       "  reason TEXT,\n"
       "  verified_at TEXT,\n"
       "  evidence_pr INTEGER,\n"
       "  surfaces TEXT,\n"
       "  matched_surfaces TEXT";
  s += schema_v4::stamps("supersessions") + ",\n  " + schema_v4::iso_check("supersessions", "verified_at") + "\n);\n";
  s += "CREATE TABLE IF NOT EXISTS nodes_raw (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  ordinal INTEGER NOT NULL,\n"
       "  body TEXT NOT NULL,\n"
       "  version INTEGER NOT NULL DEFAULT 0 CONSTRAINT nodes_raw_version_nonnegative CHECK (version >= 0)";
  s += schema_v4::stamps("nodes_raw") + "\n);\n";
  return s;
}

// A first insert continues the version of a raw row with the same id: a raw version of 4 gives 5.
// With no raw row MAX is NULL, NULL + 1 stays NULL, and COALESCE makes it 0. A conflict adds one
// to the stored version. Unlike the upserts below it has no WHERE, so saving an unchanged node
// still raises the version.
const char* const kNodesUpsert =
    "INSERT INTO nodes (id, ordinal, slug, title, kind, status, priority, rank, project, cwd,\n"
    "  domain, estimate, difficulty, description, plan_path, parent_id, contained_in, superseded_by,\n"
    "  caused_by, fixes_pr, ownership_defect, created_at, touched_at, completed_at, completion_note,\n"
    "  deferred_at, deferred_reason, deferred_kind, queued_at, queued_reason, reopened_at, reopened_reason,\n"
    "  archived_at, session_id, has_brief, blocks_everything, cost_usd, vision_path, artifact_url, extras,\n"
    "  version)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,\n"
    "  ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40,\n"
    "  (SELECT COALESCE(MAX(version) + 1, 0) FROM nodes_raw WHERE id = ?1))\n"
    "ON CONFLICT(id) DO UPDATE SET ordinal = excluded.ordinal, slug = excluded.slug, title = excluded.title,\n"
    "  kind = excluded.kind, status = excluded.status, priority = excluded.priority, rank = excluded.rank,\n"
    "  project = excluded.project, cwd = excluded.cwd, domain = excluded.domain, estimate = excluded.estimate,\n"
    "  difficulty = excluded.difficulty, description = excluded.description, plan_path = excluded.plan_path,\n"
    "  parent_id = excluded.parent_id, contained_in = excluded.contained_in,\n"
    "  superseded_by = excluded.superseded_by, caused_by = excluded.caused_by, fixes_pr = excluded.fixes_pr,\n"
    "  ownership_defect = excluded.ownership_defect, created_at = excluded.created_at,\n"
    "  touched_at = excluded.touched_at, completed_at = excluded.completed_at,\n"
    "  completion_note = excluded.completion_note, deferred_at = excluded.deferred_at,\n"
    "  deferred_reason = excluded.deferred_reason, deferred_kind = excluded.deferred_kind,\n"
    "  queued_at = excluded.queued_at, queued_reason = excluded.queued_reason,\n"
    "  reopened_at = excluded.reopened_at, reopened_reason = excluded.reopened_reason,\n"
    "  archived_at = excluded.archived_at, session_id = excluded.session_id, has_brief = excluded.has_brief,\n"
    "  blocks_everything = excluded.blocks_everything, cost_usd = excluded.cost_usd,\n"
    "  vision_path = excluded.vision_path, artifact_url = excluded.artifact_url, extras = excluded.extras,\n"
    "  version = nodes.version + 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// IS NOT compares the rows with NULL equal to NULL, so an equal row is left alone and keeps its
// `updated_at`; a plain <> would yield NULL there and miss a change from NULL to a value.
const char* const kDispatchUpsert =
    "INSERT INTO node_dispatch (node_id, verb, brief, model) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(node_id) DO UPDATE SET verb = excluded.verb, brief = excluded.brief, model = excluded.model,\n"
    "  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (node_dispatch.verb, node_dispatch.brief, node_dispatch.model)\n"
    "  IS NOT (excluded.verb, excluded.brief, excluded.model)";

// A new column has to be added to the insert list, the values, the SET list and both sides of the
// comparison. It also needs a place in `kOneRowsStored`, in the cells `save` binds and in
// `map_provenance_of`, all in the same order.
const char* const kProvenanceUpsert =
    "INSERT INTO node_provenance (node_id, source, source_kind, source_project, source_session_id,\n"
    "  source_harness, source_cwd, source_node_id, source_plan_path, source_inbox_msg, spawned_by_session,\n"
    "  spawned_by_harness, spawned_by_cwd, think_session_id, think_output_path, request_origin, origin_evidence)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)\n"
    "ON CONFLICT(node_id) DO UPDATE SET source = excluded.source, source_kind = excluded.source_kind,\n"
    "  source_project = excluded.source_project, source_session_id = excluded.source_session_id,\n"
    "  source_harness = excluded.source_harness, source_cwd = excluded.source_cwd,\n"
    "  source_node_id = excluded.source_node_id, source_plan_path = excluded.source_plan_path,\n"
    "  source_inbox_msg = excluded.source_inbox_msg, spawned_by_session = excluded.spawned_by_session,\n"
    "  spawned_by_harness = excluded.spawned_by_harness, spawned_by_cwd = excluded.spawned_by_cwd,\n"
    "  think_session_id = excluded.think_session_id, think_output_path = excluded.think_output_path,\n"
    "  request_origin = excluded.request_origin, origin_evidence = excluded.origin_evidence,\n"
    "  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (node_provenance.source, node_provenance.source_kind, node_provenance.source_project,\n"
    "  node_provenance.source_session_id, node_provenance.source_harness, node_provenance.source_cwd,\n"
    "  node_provenance.source_node_id, node_provenance.source_plan_path, node_provenance.source_inbox_msg,\n"
    "  node_provenance.spawned_by_session, node_provenance.spawned_by_harness, node_provenance.spawned_by_cwd,\n"
    "  node_provenance.think_session_id, node_provenance.think_output_path, node_provenance.request_origin,\n"
    "  node_provenance.origin_evidence)\n"
    "  IS NOT (excluded.source, excluded.source_kind, excluded.source_project, excluded.source_session_id,\n"
    "  excluded.source_harness, excluded.source_cwd, excluded.source_node_id, excluded.source_plan_path,\n"
    "  excluded.source_inbox_msg, excluded.spawned_by_session, excluded.spawned_by_harness,\n"
    "  excluded.spawned_by_cwd, excluded.think_session_id, excluded.think_output_path,\n"
    "  excluded.request_origin, excluded.origin_evidence)";

// The two surface lists are stored as JSON text, so they are compared as text here.
const char* const kSupersessionUpsert =
    "INSERT INTO supersessions (node_id, successor_id, cause, reason, verified_at,\n"
    "  evidence_pr, surfaces, matched_surfaces) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(node_id) DO UPDATE SET successor_id = excluded.successor_id, cause = excluded.cause,\n"
    "  reason = excluded.reason, verified_at = excluded.verified_at, evidence_pr = excluded.evidence_pr,\n"
    "  surfaces = excluded.surfaces, matched_surfaces = excluded.matched_surfaces,\n"
    "  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (supersessions.successor_id, supersessions.cause, supersessions.reason, supersessions.verified_at,\n"
    "  supersessions.evidence_pr, supersessions.surfaces, supersessions.matched_surfaces)\n"
    "  IS NOT (excluded.successor_id, excluded.cause, excluded.reason, excluded.verified_at,\n"
    "  excluded.evidence_pr, excluded.surfaces, excluded.matched_surfaces)";

// The stored dispatch, provenance and supersession rows of a node (?1), each
// after a column that is null when the table holds no row for it.
const char* const kOneRowsStored =
    "SELECT d.node_id, d.verb, d.brief, d.model,\n"
    "  p.node_id, p.source, p.source_kind, p.source_project, p.source_session_id, p.source_harness, p.source_cwd,\n"
    "  p.source_node_id, p.source_plan_path, p.source_inbox_msg, p.spawned_by_session, p.spawned_by_harness,\n"
    "  p.spawned_by_cwd, p.think_session_id, p.think_output_path, p.request_origin, p.origin_evidence,\n"
    "  s.node_id, s.successor_id, s.cause, s.reason, s.verified_at, s.evidence_pr, s.surfaces, s.matched_surfaces\n"
    "  , n.id, n.ordinal, n.slug, n.title, n.kind, n.status, n.priority, n.rank, n.project, n.cwd, n.domain,\n"
    "  n.estimate, n.difficulty, n.description, n.plan_path, n.parent_id, n.contained_in, n.superseded_by,\n"
    "  n.caused_by, n.fixes_pr, n.ownership_defect, n.created_at, n.touched_at, n.completed_at,\n"
    "  n.completion_note, n.deferred_at, n.deferred_reason, n.deferred_kind, n.queued_at, n.queued_reason,\n"
    "  n.reopened_at, n.reopened_reason, n.archived_at, n.session_id, n.has_brief, n.blocks_everything,\n"
    "  n.cost_usd, n.vision_path, n.artifact_url, n.extras\n"
    "FROM (SELECT ?1 AS id) k LEFT JOIN node_dispatch d ON d.node_id = k.id\n"
    "  LEFT JOIN node_provenance p ON p.node_id = k.id LEFT JOIN supersessions s ON s.node_id = k.id\n"
    "  LEFT JOIN nodes n ON n.id = k.id";

// Where the `nodes` columns start in the read above (`id` first), and where
// `session_id` stands among them.
constexpr int kStoredNode = 29;
// The dispatch part takes 4 columns, provenance 17 and supersession 8, so `n.id` is column 29.
// `session_id` is 33 places after it, at column 62. A column added to any part of the read shifts
// these numbers.
constexpr int kStoredSession = kStoredNode + 33;

// The `nodes` columns of parameters ?2 to ?40, in parameter order.
const char* const kNodeColumns[] = {"ordinal",
                                    "slug",
                                    "title",
                                    "kind",
                                    "status",
                                    "priority",
                                    "rank",
                                    "project",
                                    "cwd",
                                    "domain",
                                    "estimate",
                                    "difficulty",
                                    "description",
                                    "plan_path",
                                    "parent_id",
                                    "contained_in",
                                    "superseded_by",
                                    "caused_by",
                                    "fixes_pr",
                                    "ownership_defect",
                                    "created_at",
                                    "touched_at",
                                    "completed_at",
                                    "completion_note",
                                    "deferred_at",
                                    "deferred_reason",
                                    "deferred_kind",
                                    "queued_at",
                                    "queued_reason",
                                    "reopened_at",
                                    "reopened_reason",
                                    "archived_at",
                                    "session_id",
                                    "has_brief",
                                    "blocks_everything",
                                    "cost_usd",
                                    "vision_path",
                                    "artifact_url",
                                    "extras"};

// Most saves change a few columns of a stored row. The upsert sets every
// column; an update of the changed ones alone leaves the same row (the
// unchanged columns hold their values either way, the version rises by one and
// `updated_at` is refreshed), while it spares the index updates and the search
// index's delete-and-insert of columns that did not change. Up to this many
// columns take that way, so a connection compiles only a few such statements;
// more take the upsert.
//
// Both set `updated_at` to the now expression themselves, as the touch trigger
// would: the row is then written once instead of a second time by the
// trigger's own update (which would also fire every update trigger of the
// table again). When the stored stamp already equals now the trigger still
// runs and writes the same value.
constexpr size_t kMostChangedColumns = 6;

// "UPDATE nodes SET <column> = ?<n>, ..., version = version + 1, updated_at = <now> WHERE id = ?1".
std::string update_text(const std::vector<int>& params) {
  std::string sql = "UPDATE nodes SET ";
  // Parameter ?2 is the first entry of the array, hence the offset of 2. The list {6, 23} gives
  // `status = ?6, touched_at = ?23`. Keeping the upsert's numbers lets one set of cells bind
  // either statement. An empty list leaves only the version and the time stamp.
  for (int p : params) sql += fmt::format("{} = ?{}, ", kNodeColumns[p - 2], p);
  sql += "version = version + 1, updated_at = " + schema_v4::now_expr() + " WHERE id = ?1";
  return sql;
}

Json str_list_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string ddl() { return nodes_ddl() + side_ddl(); }

std::string triggers() {
  std::string s;
  for (const char* t : {"nodes", "nodes_raw", "node_dispatch", "node_provenance", "supersessions"})
    s += schema_v4::touch_trigger(t);
  return s;
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  // SQLite refuses DROP TABLE on a view and DROP VIEW on a table, even with IF EXISTS, so the kind
  // is looked up first. With no such name both tests fail and nothing is dropped.
  JIV_ASSIGN_OR_RETURN(OptText type, conn.query_text("SELECT type FROM sqlite_master WHERE name = 'node_claims'"));
  if (type == "table") JIV_TRY(conn.exec("DROP TABLE IF EXISTS node_claims;"));
  if (type == "view") JIV_TRY(conn.exec("DROP VIEW IF EXISTS node_claims;"));
  return {};
}

std::string ownership_defect_text(const model::OwnershipDefect& d) {
  return json_text(model::ownership_defect_to_json(d));
}

namespace {

// The members of an extras text in order, each key with its value's text.
class MemberTexts {
 public:
  // Keys are held as views, so the strings behind them must outlive this object. `room` only
  // reserves space and does not limit the number of members.
  explicit MemberTexts(size_t room) { members_.reserve(room); }
  bool has(std::string_view key) const { return find(key) != members_.end(); }
  // A new member at the end.
  std::string& append(std::string_view key) {
    // The returned reference is valid only until the next member is added or removed, as the
    // vector may move its elements. Fill it before calling again.
    members_.emplace_back(key, std::string());
    return members_.back().second;
  }
  // The member's value in its place, or a new member at the end, as `obj[key] = v` does.
  std::string& put(std::string_view key) {
    auto it = find(key);
    if (it != members_.end()) {
      // The old text is cleared but the member keeps its position, so overwriting a key does not
      // change the order of the output.
      it->second.clear();
      return it->second;
    }
    return append(key);
  }
  // Takes the member out and moves the last one into its place.
  void swap_remove(std::string_view key) {
    auto it = find(key);
    if (it == members_.end()) return;
    // Removing b from a, b, c, d leaves a, d, c. When the member is already the last one the move
    // is skipped, since it would move the element onto itself.
    if (it + 1 != members_.end()) *it = std::move(members_.back());
    members_.pop_back();
  }
  std::string text() const {
    if (members_.empty()) return "{}";
    size_t size = 2;
    // Four extra characters per member cover two quotes, the colon and the comma, and the starting
    // 2 covers the braces. Escaped characters in a key can make the text longer; this is only a
    // reservation.
    for (const auto& [k, v] : members_) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ',';
      json_text::append_compact_string(out, members_[i].first, false);
      out += ':';
      out += members_[i].second;
    }
    out += '}';
    return out;
  }

 private:
  using Members = std::vector<std::pair<std::string_view, std::string>>;
  Members::const_iterator find(std::string_view key) const {
    return std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  }
  Members::iterator find(std::string_view key) {
    return std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  }
  Members members_;
};

}  // namespace

// The member order is part of the result. `save` compares this text with the stored one, so a
// different order for the same data would make an unchanged node look changed. Residual keys come
// first, then the named lists, the lock keys and the side entries.
std::string extras_text(const Node& node) {
  // Each value is written straight into its text: a save writes this text for
  // every node, and building the object first would copy the residual and
  // every list only to print them.
  const bool residual = node.residual.is_object();
  MemberTexts m((residual ? node.residual.size() : 0) + 16);
  if (residual)
    for (const auto& [key, value] : node.residual.get_ref<const Json::object_t&>())
      json_text::append_compact(m.append(key), value, false);
  // Writes a list only when the node has one and the residual has not already supplied the key, so
  // a residual value wins. A list that is present but empty is written as `[]`.
  auto list = [&](const char* key, const auto& items, auto write) {
    if (!items || m.has(key)) return;
    std::string& out = m.append(key);
    out += '[';
    for (size_t i = 0; i < items->size(); ++i) {
      if (i) out += ',';
      write(out, (*items)[i]);
    }
    out += ']';
  };
  auto via = [](auto to_json) {
    return [to_json](std::string& out, const auto& e) { json_text::append_compact(out, to_json(e), false); };
  };
  auto text = [](std::string& out, const std::string& t) { json_text::append_compact_string(out, t, false); };
  // A list of cost sessions that `costs_representable` accepts is kept out of this text. An empty
  // list or one it does not accept stays in as JSON.
  bool costs_in_table =
      node.cost_sessions && !node.cost_sessions->empty() && costs::costs_representable(*node.cost_sessions);
  if (costs_in_table) {
    // The placeholder decides where the last member lands when `swap_remove` takes this key out.
    // For a residual that already has the key its own position serves, and its value is removed
    // too.
    if (!m.has("cost_sessions")) m.append("cost_sessions") = "null";  // its place, for the removal below
  } else {
    list("cost_sessions", node.cost_sessions, via(model::cost_to_json));
  }
  list("difficulty_history", node.difficulty_history, via(model::field_change_to_json));
  list("priority_history", node.priority_history, via(model::field_change_to_json));
  list("tasks", node.tasks, via(model::task_to_json));
  list("tags", node.tags, text);
  list("collisions_acknowledged", node.collisions_acknowledged, text);
  list("decisions", node.decisions, via(model::decision_to_json));
  // The four lock keys are written as null unless the residual holds them, so they are present in
  // each extras text.
  for (const char* k : {"locked_by", "locked_by_harness", "locked_by_harness_session", "locked_at"})
    if (!m.has(k)) m.append(k) = "null";
  // Must follow the lock keys, because the member that is last at this moment moves into the freed
  // place. If the residual has none of the lock keys, that is `locked_at`.
  if (costs_in_table) m.swap_remove("cost_sessions");
  // From here on `put` is used, so these entries replace a residual value of the same key instead
  // of yielding to it.
  if (node.supersession && !node.supersession->extras.empty())
    json_text::append_compact(m.put("supersession_extras"), node.supersession->extras, false);
  // Collects the extra keys of each finding under its id, the shape `findings::apply_extras`
  // reads. Findings without extra keys are left out, and with none at all the member is not
  // written.
  if (node.findings) {
    MemberTexts fx(node.findings->size());
    bool any = false;
    for (const auto& f : *node.findings)
      if (f.extras.is_object() && !f.extras.empty()) {
        json_text::append_compact(fx.put(f.finding_id), f.extras, false);
        any = true;
      }
    if (any) m.put("finding_extras") = fx.text();
  }
  // A session list that `representable` rejects is kept here in full. One it accepts is only
  // marked as present below, so the list is never both stored here and marked.
  bool sessions_in_extras = node.sessions && !sessions::representable(*node.sessions);
  if (sessions_in_extras) {
    std::string& out = m.put("sessions");
    out += '[';
    for (size_t i = 0; i < node.sessions->size(); ++i) {
      if (i) out += ',';
      json_text::append_compact(out, model::session_to_json((*node.sessions)[i]), false);
    }
    out += ']';
  }
  // Records which child lists the node has, because a list that is present but empty has no
  // entries to show for it. A node with a primary PR and an empty findings list yields
  // `["primary_pr","findings"]`. The names are plain literals, so they need no escaping.
  std::string present;
  auto mark = [&](bool has, const char* name) {
    if (!has) return;
    present += present.empty() ? "[\"" : ",\"";
    present += name;
    present += '"';
  };
  mark(node.primary_pr.has_value(), "primary_pr");
  mark(node.additional_prs.has_value(), "additional_prs");
  mark(node.sessions && !sessions_in_extras, "sessions");
  mark(node.progress_notes.has_value(), "comments");
  mark(node.encounters.has_value(), "encounters");
  mark(node.findings.has_value(), "findings");
  mark(node.relations.blocked_by.has_value(), "blocked_by");
  mark(node.relations.related.has_value(), "related");
  mark(node.relations.supersedes.has_value(), "supersedes");
  if (!present.empty()) m.put("child_lists_present") = present + "]";
  return m.text();
}

Result<void, TableError> save(Conn& conn, const Node& node) {
  // The session goes into its column only for a completed node; otherwise the column is set to
  // NULL.
  OptText session_id = node.completed_at ? entity(node.session_id) : std::nullopt;
  std::string extras = extras_text(node);
  OptText defect;
  if (node.ownership_defect) defect = ownership_defect_text(*node.ownership_defect);

  // Keeps three states apart: unset is NULL, false is 0 and true is 1.
  auto opt_bool = [](const std::optional<bool>& b) {
    return b ? std::optional<std::int64_t>(*b ? 1 : 0) : std::nullopt;
  };
  const auto& l = node.lifecycle;
  // The `nodes` values from `ordinal` (?2) to `extras` (?40).
  Cells base(2, 39);
  // The cells cover 39 values, ?2 to ?40, and must follow `kNodeColumns`. Some fields have another
  // name than their column: `type` goes to `kind`, `size` to `estimate`, `details` to
  // `description` and `parent` to `parent_id`.
  base.bind(2, node.ordinal).bind(3, node.slug).bind(4, node.title).bind(5, node.type);
  base.bind(6, node.status.word()).bind(7, node.priority.word()).bind(8, node.rank).bind(9, node.project);
  base.bind(10, node.cwd).bind(11, node.domain).bind(12, node.size).bind(13, node.difficulty);
  base.bind(14, node.details).bind(15, node.plan_path).bind(16, node.parent).bind(17, node.contained_in);
  base.bind(18, node.superseded_by).bind(19, node.caused_by).bind(20, node.fixes_pr).bind(21, defect);
  base.bind(22, node.created_at).bind(23, node.touched_at).bind(24, node.completed_at);
  base.bind(25, node.completion_note).bind(26, l.deferred_at).bind(27, l.deferred_reason);
  base.bind(28, l.deferred_kind).bind(29, l.queued_at).bind(30, l.queued_reason).bind(31, l.reopened_at);
  base.bind(32, l.reopened_reason).bind(33, node.archived_at).bind(34, session_id);
  base.bind(35, opt_bool(node.has_brief)).bind(36, opt_bool(node.blocks_everything)).bind(37, node.cost_usd);
  base.bind(38, node.vision_path).bind(39, node.artifact_url).bind(40, std::move(extras));

  // The one-row tables as stored now: a row already holding what the node has
  // needs no upsert (the upsert would leave it alone), and a delete only runs
  // when there is a row to delete.
  OptText model_id = entity(node.dispatch.model);
  // These cells start at ?2 because ?1 is the node id, which is bound when the statement runs.
  // Their order is that of the upsert and also of the stored columns, so one set serves both the
  // comparison and the write.
  Cells dispatch(2);
  dispatch.bind(2, node.dispatch.verb).bind(3, node.dispatch.brief).bind(4, model_id);
  const auto& p = node.provenance;
  Cells provenance(2);
  provenance.bind(2, p.source).bind(3, p.source_kind).bind(4, p.source_project);
  provenance.bind(5, entity(p.source_session_id)).bind(6, entity(p.source_harness)).bind(7, p.source_cwd);
  provenance.bind(8, p.source_node_id).bind(9, p.source_plan_path).bind(10, p.source_inbox_msg);
  provenance.bind(11, entity(p.spawned_by_session)).bind(12, entity(p.spawned_by_harness));
  provenance.bind(13, p.spawned_by_cwd).bind(14, entity(p.think_session_id)).bind(15, p.think_output_path);
  provenance.bind(16, p.request_origin).bind(17, p.origin_evidence);
  // Without a supersession the cells stay empty. Whatever the comparison then says, a stored row
  // is deleted, because `sync` looks at the missing supersession first.
  Cells supersession(2);
  if (node.supersession) {
    const auto& s = *node.supersession;
    OptText surfaces, matched;
    // An absent list stays NULL, while an empty one is stored as `[]`; `parse_text_list` tells
    // them apart again on load.
    if (s.surfaces) surfaces = json_text(str_list_json(*s.surfaces));
    if (s.matched_surfaces) matched = json_text(str_list_json(*s.matched_surfaces));
    supersession.bind(2, s.successor).bind(3, s.cause).bind(4, s.reason).bind(5, s.verified_at);
    supersession.bind(6, s.evidence_pr).bind(7, std::move(surfaces)).bind(8, std::move(matched));
  }
  // Tests the ids as `entity` returns them, so one it turns into nothing does not keep an
  // otherwise empty row alive.
  bool has_dispatch = node.dispatch.verb || node.dispatch.brief || model_id;
  bool has_provenance = p.source || p.source_kind || p.source_project || entity(p.source_session_id) ||
                        entity(p.source_harness) || p.source_cwd || p.source_node_id || p.source_plan_path ||
                        p.source_inbox_msg || entity(p.spawned_by_session) || entity(p.spawned_by_harness) ||
                        p.spawned_by_cwd || entity(p.think_session_id) || p.think_output_path || p.request_origin ||
                        p.origin_evidence;
  // Per table: 0 no row stored, 1 a row equal to the node's, 2 a different row.
  int dispatch_stored = 0, provenance_stored = 0, supersession_stored = 0;
  // The parameters of the `nodes` values the stored row does not hold; none when no row is stored.
  std::optional<std::vector<int>> base_changes;
  OptText stored_session;
  {
    JIV_ASSIGN_OR_RETURN(Stmt * rd, cached(conn, kOneRowsStored));
    store_conn::Rewind rewind(rd);
    rd->bind(1, node.id);
    // The read starts from a one-row subquery and joins on primary keys, so it gives one row even
    // for a new node, with NULL in the columns of missing tables.
    JIV_ASSIGN_OR_RETURN(bool row, rd->step());
    if (row) {
      // `flag` is the column of the table's own key, which is NULL only when the join found no
      // row; the values start one column later. A row whose values are all NULL is thus still seen
      // as stored.
      auto state = [&](int flag, const Cells& want, int col) {
        if (rd->is_null(flag)) return 0;
        return want.same_as(*rd, col) ? 1 : 2;
      };
      dispatch_stored = state(0, dispatch, 1);
      provenance_stored = state(4, provenance, 5);
      supersession_stored = state(21, supersession, 22);
      // Column 30 is `ordinal`, the value of ?2, so both sides line up from there. An empty result
      // means an equal row, while no result at all means there is no row to update.
      if (!rd->is_null(kStoredNode)) base_changes = base.differing(*rd, kStoredNode + 1);
      if (base_changes && !rd->is_null(kStoredSession)) stored_session = rd->col_text(kStoredSession);
    }
  }
  // A session the stored row names must still have its entity row: the
  // upsert's entity trigger would put a missing one back.
  bool updatable = base_changes && base_changes->size() <= kMostChangedColumns;
  if (updatable && stored_session) {
    // The short update leaves `session_id` out when it has not changed, so the `UPDATE OF
    // session_id` trigger would not fire and could not restore the entity row. A failed lookup
    // counts as missing and leads to the full upsert, which names every column and does fire it.
    auto found = cached(conn, "SELECT 1 FROM agent_sessions WHERE id = ?1");
    bool present = false;
    if (found) {
      store_conn::Rewind rewind(*found);
      (*found)->bind(1, *stored_session);
      auto step = (*found)->step();
      present = step && *step;
    }
    updatable = present;
  }
  if (updatable) {
    // Only the version-only and one-column shapes are kept on the connection: the
    // shapes of several columns are many, and a long-lived connection would keep
    // collecting them.
    std::optional<Stmt> once;
    // `st` points either to a cached statement or to the one held in `once`, which is declared in
    // the outer block so that it lives until the run below.
    Stmt* st = nullptr;
    if (base_changes->empty()) {
      // The usual shape, unchanged nodes saved again: its text is made once.
      static const std::string version_only = update_text({});
      JIV_ASSIGN_OR_RETURN(st, cached(conn, version_only));
    } else if (base_changes->size() == 1) {
      // There are 39 columns after the id, so at most 39 texts of this shape can be cached.
      JIV_ASSIGN_OR_RETURN(st, cached(conn, update_text(*base_changes)));
    } else {
      JIV_ASSIGN_OR_RETURN(Stmt fresh, conn.prepare(update_text(*base_changes)));
      st = &once.emplace(std::move(fresh));
    }
    st->bind(1, node.id);
    // Only the changed parameters are bound, under the same numbers as in the upsert.
    for (int param : *base_changes) base.bind_one(*st, param);
    JIV_TRY(st->run());
  } else {
    // Reached for a new node, for more than six changed columns, or when the entity row of the
    // stored session was not found.
    JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, kNodesUpsert));
    st->bind(1, node.id);
    base.bind_to(*st);
    JIV_TRY(st->run());
  }

  // A table the node has nothing for loses its stored row; one whose stored row
  // differs takes the node's.
  auto sync = [&](bool has, int stored, const char* delete_sql, const char* upsert_sql,
                  const Cells& cells) -> Result<void, TableError> {
    // Nothing to store is decided first, so a leftover row is deleted whether or not it matches.
    // An equal row is then skipped, which saves running the upsert only to have its WHERE reject
    // it.
    if (!has) {
      if (stored) JIV_TRY(run_with_id(conn, delete_sql, node.id));
      return {};
    }
    if (stored == 1) return {};
    JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, upsert_sql));
    st->bind(1, node.id);
    cells.bind_to(*st);
    JIV_TRY(st->run());
    return {};
  };
  // These run after the `nodes` write because each table references `nodes(id)`: for a new node
  // the parent row must be there first. A failure returns at once with the earlier writes done, so
  // undoing them is up to a transaction around the call.
  JIV_TRY(
      sync(has_dispatch, dispatch_stored, "DELETE FROM node_dispatch WHERE node_id = ?1", kDispatchUpsert, dispatch));
  JIV_TRY(sync(has_provenance, provenance_stored, "DELETE FROM node_provenance WHERE node_id = ?1", kProvenanceUpsert,
               provenance));
  JIV_TRY(sync(node.supersession.has_value(), supersession_stored, "DELETE FROM supersessions WHERE node_id = ?1",
               kSupersessionUpsert, supersession));
  return {};
}

Result<void, TableError> save_raw(Conn& conn, std::string_view id, std::int64_t ordinal, const Json& body) {
  // The mirror of the `nodes` upsert: a first raw row continues the version of a `nodes` row with
  // the same id, so version 7 there gives 8 here, and 0 when there is none. A conflict adds one to
  // the raw row's own version.
  return run_cached(
      conn,
      "INSERT INTO nodes_raw(id, ordinal, body, version)\n"
      "             VALUES(?1, ?2, ?3, (SELECT COALESCE(MAX(version) + 1, 0) FROM nodes WHERE id = ?1))\n"
      "             ON CONFLICT(id) DO UPDATE SET ordinal = excluded.ordinal, body = excluded.body,\n"
      "                 version = nodes_raw.version + 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')",
      id, ordinal, json_text(body));
}

Result<void, TableError> remove(Conn& conn, std::string_view id) {
  // Dependent rows go through their ON DELETE CASCADE clauses, which SQLite applies only while
  // foreign keys are enabled on the connection. A `nodes_raw` row with this id is not touched.
  return run_with_id(conn, "DELETE FROM nodes WHERE id = ?1", id);
}

Result<void, TableError> delete_raw(Conn& conn, std::string_view id) {
  return run_with_id(conn, "DELETE FROM nodes_raw WHERE id = ?1", id);
}

// Removes one fixed key, `cost_sessions`, from the extras of the listed nodes. `version` is not in
// the SET list and so stays as it was. If a row fails, the ones before it have already been
// changed.
Result<void, TableError> strip_extras_key(Conn& conn, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  JIV_ASSIGN_OR_RETURN(Stmt st, conn.prepare("UPDATE nodes SET extras = json_remove(extras, ?1) WHERE id = ?2"));
  for (const auto& id : ids) {
    // The one prepared statement is reused for each id, and SQLite accepts new bindings only after
    // a reset.
    st.reset();
    st.bind(1, "$.cost_sessions").bind(2, id);
    JIV_TRY(st.run());
  }
  return {};
}

// ---------------------------------------------------------------------------

const char* const kBaseSelectList =
    "id, ordinal, slug, title, kind, status, priority, rank, project, cwd,\n"
    "                    domain, estimate, difficulty, description, plan_path, parent_id,\n"
    "                    contained_in, superseded_by, caused_by, fixes_pr, ownership_defect,\n"
    "                    created_at, touched_at, completed_at, completion_note, deferred_at,\n"
    "                    deferred_reason, deferred_kind, queued_at, queued_reason, reopened_at,\n"
    "                    reopened_reason, archived_at, session_id, has_brief, blocks_everything,\n"
    "                    cost_usd, vision_path, artifact_url, extras";

namespace {
// One mapping for a statement's current row and for a copied one.
template <class Row>
Result<BaseParts, TableError> map_base_of(const Row& st) {
  // The positions are those of `kBaseSelectList`. A NULL in a column read through one of the
  // `req_` functions is not carried on as an empty field the way the `opt_` ones do, so the two
  // kinds are not interchangeable.
  BaseParts b;
  JIV_ASSIGN_OR_RETURN(b.id, req_text(st, 0));
  JIV_ASSIGN_OR_RETURN(b.ordinal, req_int(st, 1));
  JIV_ASSIGN_OR_RETURN(b.slug, req_text(st, 2));
  JIV_ASSIGN_OR_RETURN(b.title, req_text(st, 3));
  JIV_ASSIGN_OR_RETURN(b.kind, req_text(st, 4));
  JIV_ASSIGN_OR_RETURN(b.status, req_text(st, 5));
  JIV_ASSIGN_OR_RETURN(b.priority, req_text(st, 6));
  JIV_ASSIGN_OR_RETURN(b.rank, opt_real(st, 7));
  OptText* texts1[] = {&b.project,   &b.cwd,       &b.domain,       &b.estimate,      &b.difficulty, &b.description,
                       &b.plan_path, &b.parent_id, &b.contained_in, &b.superseded_by, &b.caused_by};
  // Eleven texts in a row, from `project` at column 8 to `caused_by` at column 18. Column 19 is an
  // integer and breaks the run.
  for (int i = 0; i < 11; ++i) {
    JIV_ASSIGN_OR_RETURN(*texts1[i], opt_text(st, 8 + i));
  }
  JIV_ASSIGN_OR_RETURN(b.fixes_pr, opt_int(st, 19));
  OptText* texts2[] = {&b.ownership_defect, &b.created_at,      &b.touched_at,    &b.completed_at, &b.completion_note,
                       &b.deferred_at,      &b.deferred_reason, &b.deferred_kind, &b.queued_at,    &b.queued_reason,
                       &b.reopened_at,      &b.reopened_reason, &b.archived_at,   &b.session_id};
  // Fourteen texts from `ownership_defect` at column 20 to `session_id` at column 33.
  for (int i = 0; i < 14; ++i) {
    JIV_ASSIGN_OR_RETURN(*texts2[i], opt_text(st, 20 + i));
  }
  // The two flags stay optional integers here, so unset remains distinct from 0.
  JIV_ASSIGN_OR_RETURN(b.has_brief, opt_int(st, 34));
  JIV_ASSIGN_OR_RETURN(b.blocks_everything, opt_int(st, 35));
  JIV_ASSIGN_OR_RETURN(b.cost_usd, opt_real(st, 36));
  JIV_ASSIGN_OR_RETURN(b.vision_path, opt_text(st, 37));
  JIV_ASSIGN_OR_RETURN(b.artifact_url, opt_text(st, 38));
  JIV_ASSIGN_OR_RETURN(b.extras, req_text(st, 39));
  return b;
}
}  // namespace

Result<BaseParts, TableError> map_base_row(const Stmt& st) { return map_base_of(st); }
Result<BaseParts, TableError> map_base_row(const tables::CopiedRow& row) { return map_base_of(row); }

Result<model::Dispatch, TableError> map_dispatch_row(const Stmt& st) {
  // Expects a SELECT that begins with verb, brief and model, without the node id in front.
  model::Dispatch d;
  JIV_ASSIGN_OR_RETURN(d.verb, opt_text(st, 0));
  JIV_ASSIGN_OR_RETURN(d.brief, opt_text(st, 1));
  JIV_ASSIGN_OR_RETURN(d.model, opt_text(st, 2));
  return d;
}

namespace {
template <class Row>
Result<ProvenanceParts, TableError> map_provenance_of(const Row& st) {
  ProvenanceParts p;
  OptText* f[] = {&p.source,           &p.source_kind,        &p.source_project,     &p.source_session_id,
                  &p.source_harness,   &p.source_cwd,         &p.source_node_id,     &p.source_plan_path,
                  &p.source_inbox_msg, &p.spawned_by_session, &p.spawned_by_harness, &p.spawned_by_cwd,
                  &p.think_session_id, &p.think_output_path,  &p.request_origin,     &p.origin_evidence};
  // Column 0 is `source`, not the node id, and column 15 is `origin_evidence`. The array must keep
  // the order of the SELECT.
  for (int i = 0; i < 16; ++i) {
    JIV_ASSIGN_OR_RETURN(*f[i], opt_text(st, i));
  }
  return p;
}
}  // namespace

Result<ProvenanceParts, TableError> map_provenance_parts(const Stmt& st) { return map_provenance_of(st); }
Result<ProvenanceParts, TableError> map_provenance_parts(const tables::CopiedRow& row) { return map_provenance_of(row); }

// The surface lists are passed on as stored text; `supersession_from_parts` parses them.
Result<SupersessionParts, TableError> map_supersession_parts(const Stmt& st) {
  SupersessionParts s;
  JIV_ASSIGN_OR_RETURN(s.successor_id, opt_text(st, 0));
  JIV_ASSIGN_OR_RETURN(s.cause, opt_text(st, 1));
  JIV_ASSIGN_OR_RETURN(s.reason, opt_text(st, 2));
  JIV_ASSIGN_OR_RETURN(s.verified_at, opt_text(st, 3));
  JIV_ASSIGN_OR_RETURN(s.evidence_pr, opt_int(st, 4));
  JIV_ASSIGN_OR_RETURN(s.surfaces, opt_text(st, 5));
  JIV_ASSIGN_OR_RETURN(s.matched_surfaces, opt_text(st, 6));
  return s;
}

namespace {
// All or nothing: `["a","b"]` gives two strings and `[]` an empty list, while `["a",1]`, broken
// JSON or a value that is not an array gives no list at all.
std::optional<std::vector<std::string>> parse_text_list(const OptText& text) {
  if (!text) return std::nullopt;
  auto v = json_text::parse(*text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

model::Supersession supersession_from_parts(const SupersessionParts& parts, Json extras) {
  model::Supersession s;
  s.successor = parts.successor_id;
  s.cause = parts.cause;
  s.reason = parts.reason;
  s.verified_at = parts.verified_at;
  s.evidence_pr = parts.evidence_pr;
  s.surfaces = parse_text_list(parts.surfaces);
  s.matched_surfaces = parse_text_list(parts.matched_surfaces);
  // Anything but an object becomes an empty object, which `extras_text` then leaves out on the
  // next save.
  s.extras = extras.is_object() ? std::move(extras) : Json::object();
  return s;
}

void apply_provenance(Node& node, const std::optional<ProvenanceParts>& parts) {
  // Without a stored row the node's provenance stays as it is. With one, each field is
  // overwritten, even by null, apart from the last two.
  if (!parts) return;
  auto& p = node.provenance;
  p.source = parts->source;
  p.source_kind = parts->source_kind;
  p.source_project = parts->source_project;
  p.source_session_id = parts->source_session_id;
  p.source_harness = parts->source_harness;
  p.source_cwd = parts->source_cwd;
  p.source_node_id = parts->source_node_id;
  p.source_plan_path = parts->source_plan_path;
  p.source_inbox_msg = parts->source_inbox_msg;
  p.spawned_by_session = parts->spawned_by_session;
  p.spawned_by_harness = parts->spawned_by_harness;
  p.spawned_by_cwd = parts->spawned_by_cwd;
  p.think_session_id = parts->think_session_id;
  p.think_output_path = parts->think_output_path;
  // These two replace the node's value only when the row has one, so what the node already holds
  // survives a NULL column.
  if (parts->request_origin) p.request_origin = parts->request_origin;
  if (parts->origin_evidence) p.origin_evidence = parts->origin_evidence;
}

Result<std::map<std::string, std::vector<std::string>>, TableError> child_ids_many(
    Conn& conn, const std::vector<std::string>& parent_ids) {
  std::map<std::string, std::vector<std::string>> out;
  // Sorting by parent, then ordinal, then id puts each parent's children in order as they are
  // appended. A parent without children has no entry in the result, so look it up with `find` or
  // expect it to be missing.
  JIV_TRY(for_each_chunk(conn,
                         "SELECT id, parent_id FROM nodes WHERE parent_id IN ({0})\n"
                         "                 ORDER BY parent_id, ordinal, id",
                         parent_ids, 900, 1, [&](Stmt& st) -> Result<void, TableError> {
                           JIV_ASSIGN_OR_RETURN(std::string id, req_text(st, 0));
                           JIV_ASSIGN_OR_RETURN(std::string parent, req_text(st, 1));
                           out[parent].push_back(std::move(id));
                           return {};
                         }));
  return out;
}

Result<std::vector<RawRow>, TableError> raw_rows_filter(Conn& conn, const std::optional<std::vector<std::string>>& ids,
                                                        bool by_parent, Unreadable* unreadable) {
  // Without `ids` the filter stays empty and all raw rows are read. With them, `by_parent` matches
  // the parent in the body exactly, while the other form matches the id or the slug without regard
  // to ASCII case.
  std::string filter;
  std::vector<std::string> params;
  if (ids) {
    std::string ph = placeholders(ids->size());
    // A body SQLite cannot parse (nested past its own limit) makes json_extract
    // fail the whole statement; such a row matches by its id alone, and is
    // reported below as the unreadable row it is.
    if (by_parent) {
      filter = fill(" WHERE CASE WHEN json_valid(body) THEN json_extract(body, '$.parent') END IN ({0})", ph);
      params = *ids;
    } else {
      filter = fill(
          " WHERE id COLLATE NOCASE IN ({0}) OR CASE WHEN json_valid(body) THEN json_extract(body, '$.slug') END "
          "COLLATE NOCASE IN ({0})",
          ph);
      // The list appears twice in the condition, once for the id and once for the slug, so the
      // values are bound twice: ids a and b bind as a, b, a, b.
      params = *ids;
      params.insert(params.end(), ids->begin(), ids->end());
    }
  }
  JIV_ASSIGN_OR_RETURN(Stmt st,
                       conn.prepare("SELECT id, ordinal, body FROM nodes_raw" + filter + " ORDER BY ordinal, id"));
  // SQLite numbers parameters from 1, hence the shift by one.
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
  std::vector<RawRow> out;
  while (true) {
    JIV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    JIV_ASSIGN_OR_RETURN(std::string id, req_text(st, 0));
    JIV_ASSIGN_OR_RETURN(std::int64_t ordinal, req_int(st, 1));
    JIV_ASSIGN_OR_RETURN(std::string body, req_text(st, 2));
    std::string perr;
    auto parsed = json_text::parse(body, &perr);
    if (!parsed) {
      // A caller that passes no collector gets an error at the first body that does not parse. One
      // that passes it gets the good rows returned and the bad ones listed there with the parser's
      // message.
      if (!unreadable) return Err(TableError::refused(fmt::format("nodes_raw {}: {}", id, perr)));
      unreadable->push_back(UnreadableRow{std::move(id), std::nullopt, std::move(perr)});
      continue;
    }
    out.push_back(RawRow{std::move(id), ordinal, std::move(*parsed)});
  }
  return out;
}


// Reads both tables into one map. The raw table comes second, so its version stands when an id is
// in both. An id found in neither has no entry. Errors come back as plain message strings.
Result<std::map<std::string, std::int64_t>, std::string> versions(Conn& conn,
                                                                  const std::optional<std::vector<std::string>>& ids) {
  constexpr std::size_t kChunk = 900;
  std::map<std::string, std::int64_t> out;
  for (const char* table : {"nodes", "nodes_raw"}) {
    const std::string select = std::string("SELECT id, version FROM ") + table;
    auto read = [&](std::size_t from, std::size_t n) -> Result<void, std::string> {
      std::string sql = select;
      if (ids) {
        sql += " WHERE id IN (";
        // n = 3 gives `?,?,?`. The values for them come from `from` onwards in the list.
        for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
        sql += ")";
      }
      auto st = conn.prepare(sql);
      if (!st) return Err(st.error().message());
      if (ids)
        for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), std::string_view((*ids)[from + i]));
      for (;;) {
        auto more = st->step();
        if (!more) return Err(more.error().message());
        if (!*more) return {};
        out[st->col_text(0)] = st->col_int(1);
      }
    };
    // No list at all means the whole table, read in one go; the two zeros are not used then.
    if (!ids) {
      JIV_TRY(read(0, 0));
      continue;
    }
    // 2000 ids are read as 900, 900 and 200, which bounds the number of parameters in one
    // statement. An empty list skips the loop and gives an empty map, unlike an absent one.
    for (std::size_t from = 0; from < ids->size(); from += kChunk)
      JIV_TRY(read(from, std::min(kChunk, ids->size() - from)));
  }
  return out;
}

}  // namespace jiv::backlog::nodes
