/*
 * Stores the findings of nodes, one row each, and reads them back for one node, many or all.
 * `save` compares the given list with the node's stored rows, upserts those that differ and
 * deletes those no longer listed. The read functions share one column list, whose order
 * `row_finding` relies on. A finding's `extras` has no column here: the node's own row carries it,
 * and `apply_extras` puts it back after a load. `copy_from_v3` brings over the older table and
 * repairs its time stamps on the way.
 */
#include "graph/tables/findings.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::findings {

using namespace table_util;
using model::Finding;

namespace {

// `row_finding` reads these by position, so a new column goes at the end and the node id position
// used by the multi-node loads moves with it.
const char* const kColumns =
    "finding_id, node_id, created_at, body, block_cmd, block_excerpt, source_session_id, source_harness, "
    "resolved_at, resolved_by_session_id";
// The final WHERE compares whole rows with IS NOT, which treats two NULLs as equal, so an
// unchanged finding keeps its `updated_at`. `node_id` is among the compared columns, which lets a
// finding stored under another node move to this one.
const char* const kUpsert =
    "INSERT INTO findings (finding_id, node_id, created_at, body, block_cmd, block_excerpt, source_session_id, "
    "source_harness, resolved_at, resolved_by_session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(finding_id) DO UPDATE SET node_id = excluded.node_id, created_at = excluded.created_at, "
    "body = excluded.body, block_cmd = excluded.block_cmd, block_excerpt = excluded.block_excerpt, "
    "source_session_id = excluded.source_session_id, source_harness = excluded.source_harness, "
    "resolved_at = excluded.resolved_at, resolved_by_session_id = excluded.resolved_by_session_id, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE (findings.node_id, findings.created_at, findings.body, findings.block_cmd, findings.block_excerpt, "
    "findings.source_session_id, findings.source_harness, findings.resolved_at, findings.resolved_by_session_id) "
    "IS NOT (excluded.node_id, excluded.created_at, excluded.body, excluded.block_cmd, excluded.block_excerpt, "
    "excluded.source_session_id, excluded.source_harness, excluded.resolved_at, excluded.resolved_by_session_id)";

}  // namespace

// Deleting a node takes its findings along through the cascade. The index on (node_id,
// resolved_at) serves the search for one node's open findings.
std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS findings (\n"
         "  finding_id TEXT PRIMARY KEY,\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  created_at TEXT,\n"
         "  body TEXT NOT NULL,\n"
         "  block_cmd TEXT,\n"
         "  block_excerpt TEXT,\n"
         "  source_session_id TEXT REFERENCES agent_sessions(id),\n"
         "  source_harness TEXT REFERENCES harnesses(id),\n"
         "  resolved_at TEXT,\n"
         "  resolved_by_session_id TEXT REFERENCES agent_sessions(id)" +
         schema_v4::updated("findings") + ",\n  " + schema_v4::iso_check("findings", "created_at") + ",\n  " +
         schema_v4::iso_check("findings", "resolved_at") +
         "\n);\n"
         "CREATE INDEX IF NOT EXISTS findings_node_open_idx ON findings(node_id, resolved_at);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

Result<void, TableError> save(Conn& conn, std::string_view node_id, const std::vector<Finding>& list) {
  // Checked before any write, so a refused list changes nothing. Without it the second upsert
  // would quietly overwrite the first, as the id conflict is resolved by updating.
  std::set<std::string_view> seen;
  for (const auto& f : list)
    if (!seen.insert(f.finding_id).second)
      return Err(TableError::refused("UNIQUE constraint failed: findings.finding_id"));
  // `std::less<>` allows a lookup by string view, so the stored ids read below need no copy.
  std::map<std::string, Cells, std::less<>> rows;
  for (const auto& f : list) {
    Cells& c = rows.try_emplace(f.finding_id, 3).first->second;
    // The numbers are the parameters of `kUpsert`. ?3 to ?10 run in the same order as columns 1 to
    // 8 of the SELECT below, which is what lets `same_as` compare a stored row from column 1 on.
    c.bind(3, f.created_at).bind(4, f.body).bind(5, f.block_cmd).bind(6, f.block_excerpt);
    // The session and harness ids pass through `entity` before the comparison, so the row is
    // compared with exactly what would be written.
    c.bind(7, entity(f.source_session_id)).bind(8, entity(f.source_harness)).bind(9, f.resolved_at);
    c.bind(10, entity(f.resolved_by_session_id));
  }
  // What the node holds now: the findings already stored as listed need no
  // upsert, and the delete of the unlisted ones only runs when there are some.
  std::set<std::string_view> stored;
  bool unlisted = false;
  {
    JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn,
                                           "SELECT finding_id, created_at, body, block_cmd, block_excerpt, "
                                           "source_session_id, source_harness, resolved_at, resolved_by_session_id "
                                           "FROM findings WHERE node_id = ?1"));
    store_conn::Rewind rewind(st);
    st->bind(1, node_id);
    while (true) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      if (st->is_null(0)) continue;  // NOT IN never holds for a null id
      auto it = rows.find(st->col_view(0));
      // The type test matters for an id stored as a blob: its bytes may equal a listed id, yet NOT
      // IN sees blob and text as different and would delete the row. A listed row with other
      // values goes in neither group and is upserted.
      if (it == rows.end() || st->type(0) != kTextType)
        unlisted = true;
      else if (it->second.same_as(*st, 1))
        stored.insert(it->first);
    }
  }
  // A finding held by another node was not seen by the read above, so it is not in `stored` and
  // the upsert moves it here.
  for (const auto& f : list) {
    if (stored.count(f.finding_id)) continue;
    JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, kUpsert));
    st->reset();
    st->bind(1, f.finding_id).bind(2, node_id);
    rows.find(f.finding_id)->second.bind_to(*st);
    JIV_TRY(st->run());
  }
  if (!unlisted) return {};
  // The ids travel as one JSON array, so the statement text is the same for a list of any length.
  // An empty list gives `[]`, NOT IN then holds for each non-null id, and all such rows of the
  // node go.
  model::Json ids = model::Json::array();
  for (const auto& f : list) ids.push_back(f.finding_id);
  return run_cached(conn,
                    "DELETE FROM findings WHERE node_id = ?1 AND finding_id NOT IN (SELECT value FROM json_each(?2))",
                    node_id, json_text(ids));
}

Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  return run_with_id(conn, "DELETE FROM findings WHERE node_id = ?1", node_id);
}

// Columns 0, 2 and 3 are the id, creation time and body. Column 1, the node id, is skipped because
// a finding does not carry it. `extras` is left at its default.
Result<Finding, TableError> row_finding(const Stmt& st) {
  Finding f;
  JIV_ASSIGN_OR_RETURN(f.finding_id, req_text(st, 0));
  JIV_ASSIGN_OR_RETURN(f.created_at, opt_text(st, 2));
  JIV_ASSIGN_OR_RETURN(f.body, req_text(st, 3));
  model::OptText* rest[] = {&f.block_cmd,      &f.block_excerpt, &f.source_session_id,
                            &f.source_harness, &f.resolved_at,   &f.resolved_by_session_id};
  // i = 0 reads column 4, `block_cmd`, and i = 5 reads column 9, `resolved_by_session_id`.
  for (int i = 0; i < 6; ++i) {
    JIV_ASSIGN_OR_RETURN(*rest[i], opt_text(st, 4 + i));
  }
  return f;
}

Result<std::vector<Finding>, TableError> load_all(Conn& conn, const std::optional<std::string>& node_id,
                                                  bool open_only) {
  // The two filters give four possible texts in all, so the statement cache stays small.
  std::string sql = fmt::format("SELECT {} FROM findings", kColumns);
  if (node_id && open_only)
    sql += " WHERE node_id = ?1 AND resolved_at IS NULL";
  else if (node_id)
    sql += " WHERE node_id = ?1";
  else if (open_only)
    sql += " WHERE resolved_at IS NULL";
  // The id breaks ties, which keeps the order stable. SQLite sorts NULL first, so findings without
  // a creation time lead.
  sql += " ORDER BY created_at, finding_id";
  JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, sql));
  store_conn::Rewind rewind(st);
  // Only the texts that filter by node have a parameter ?1.
  if (node_id) st->bind(1, *node_id);
  std::vector<Finding> out;
  while (true) {
    JIV_ASSIGN_OR_RETURN(bool more, st->step());
    if (!more) break;
    JIV_ASSIGN_OR_RETURN(Finding f, row_finding(*st));
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// The doubled braces survive this format call as `{0}`, the slot for the id list. `node_id` is
// added after the ten shared columns and so stands at index 10, the number both callers pass.
std::string select_many() {
  return fmt::format(
      "SELECT {}, node_id FROM findings WHERE node_id IN ({{0}}) ORDER BY node_id, created_at, finding_id", kColumns);
}

}  // namespace

Result<std::map<std::string, std::vector<Finding>>, TableError> load_many(Conn& conn,
                                                                          const std::vector<std::string>& ids) {
  return load_many_rows<Finding>(conn, select_many(), ids, 10, row_finding);
}

Result<std::map<std::string, std::vector<Finding>>, TableError> load_every(Conn& conn) {
  return load_all_rows<Finding>(conn, select_many(), 10, row_finding);
}

Result<void, TableError> copy_from_v3(Conn& conn) {
  using schema_v4::iso_stamp_expr;
  using schema_v4::valid_stamp_expr;
  // A valid stamp is copied as it is and another is converted. A `resolved_at` that cannot be
  // converted becomes the current time, not NULL, because NULL would reopen the finding.
  // `updated_at` takes the resolution time, else the creation time, else now.
  std::string sql = fmt::format(
      "INSERT INTO findings (rowid, finding_id, node_id, created_at, body, block_cmd, block_excerpt, "
      "source_session_id, source_harness, resolved_at, resolved_by_session_id, updated_at) SELECT rowid, "
      "finding_id, node_id, CASE WHEN {0} THEN created_at ELSE {1} END, body, block_cmd, block_excerpt, "
      "source_session_id, source_harness, CASE WHEN resolved_at IS NULL THEN NULL WHEN {2} THEN resolved_at ELSE "
      "COALESCE({3}, {4}) END, resolved_by_session_id, COALESCE({3}, {1}, {4}) FROM findings_v3;",
      valid_stamp_expr("created_at"), iso_stamp_expr("created_at"), valid_stamp_expr("resolved_at"),
      iso_stamp_expr("resolved_at"), schema_v4::now_expr());
  if (auto r = conn.exec(sql); !r) return Err(TableError(r.error()).within("schema v4 findings copy"));
  return {};
}

// Anything of the wrong shape is passed over: a row that is not an object or has no array gives an
// empty list, and an entry without a string id is skipped.
std::vector<std::string> finding_ids_in(const model::Json& row) {
  std::vector<std::string> out;
  if (!row.is_object()) return out;
  auto it = row.find("findings");
  if (it == row.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto id = e.find("finding_id");
    if (id != e.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

void apply_extras(std::vector<Finding>& list, const model::Json& finding_extras) {
  if (!finding_extras.is_object()) return;
  for (auto& f : list) {
    // A finding with no object stored under its id keeps the `extras` it has.
    auto it = finding_extras.find(f.finding_id);
    if (it != finding_extras.end() && it->is_object()) f.extras = *it;
  }
}

}  // namespace jiv::backlog::findings
