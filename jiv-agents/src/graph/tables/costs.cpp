/*
 * Persists each node's cost list as rows keyed by node and position, so a list read back by `seq`
 * has its original order. Writes pass through `save`, which checks the whole list first and stores
 * either all of it or none. Reads share one row decoder, so the first four columns of both select
 * texts must stay in the same order. `promote_from_extras` applies similar acceptance rules in SQL
 * to lists still held in `nodes.extras`, and needs `node_costs` to exist already.
 */
#include "graph/tables/costs.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::costs {

using namespace table_util;
using model::CostRecord;

namespace {

// `record_from_row` reads these columns by index, 0 to 3, so reordering them here means changing
// it too.
const char* const kSelect =
    "SELECT session_id, cost_usd, timestamp, extras FROM node_costs\nWHERE node_id = ?1 ORDER BY seq";
// `node_id` comes last, at index 4, so that the record columns keep the indexes they have in
// `kSelect`.
const char* const kSelectMany =
    "SELECT session_id, cost_usd, timestamp, extras, node_id FROM node_costs\n"
    "WHERE node_id IN ({0}) ORDER BY node_id, seq";
// The closing WHERE turns the update into a no-op when nothing differs, so an unchanged row keeps
// its `updated_at`. IS NOT is used because it treats two NULLs as equal; with <> a NULL timestamp
// would make the comparison NULL. A new column must be added to both the SET list and this
// comparison.
const char* const kUpsert =
    "INSERT INTO node_costs (node_id, seq, session_id, cost_usd, timestamp, extras)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(node_id, seq) DO UPDATE SET session_id = excluded.session_id,\n"
    "  cost_usd = excluded.cost_usd, timestamp = excluded.timestamp, extras = excluded.extras,\n"
    "  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (node_costs.session_id, node_costs.cost_usd, node_costs.timestamp, node_costs.extras)\n"
    "  IS NOT (excluded.session_id, excluded.cost_usd, excluded.timestamp, excluded.extras)";
const char* const kStored = "SELECT seq, session_id, cost_usd, timestamp, extras FROM node_costs WHERE node_id = ?1";
// Drops the tail of a list that became shorter: with ?2 = 2 positions 0 and 1 stay, and with ?2 =
// 0 the node loses all its rows.
const char* const kTrim = "DELETE FROM node_costs WHERE node_id = ?1 AND seq >= ?2";

}  // namespace

std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS node_costs (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL,\n"
         "  session_id TEXT NOT NULL REFERENCES agent_sessions(id),\n"
         "  cost_usd REAL NOT NULL,\n"
         "  timestamp TEXT,\n"
         "  extras TEXT NOT NULL DEFAULT '{}'" +
         schema_v4::stamps("node_costs") + ",\n  " + schema_v4::iso_check("node_costs", "timestamp") +
         ",\n  PRIMARY KEY (node_id, seq)\n);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

// An empty list passes. The suffix test is stricter than the parser: a time ending in "+02:00" is
// refused even if it parses, and so is an empty string. The length check comes before `t.size() -
// 6` because that subtraction would wrap around on a shorter text.
bool costs_representable(const std::vector<CostRecord>& records) {
  for (const auto& r : records) {
    if (r.session_id.empty()) return false;
    if (r.timestamp) {
      const std::string& t = *r.timestamp;
      bool suffix = !t.empty() && (t.back() == 'Z' || (t.size() >= 6 && t.compare(t.size() - 6, 6, "+00:00") == 0));
      if (!suffix || !time_text::parse_rfc3339(t)) return false;
    }
  }
  return true;
}

Result<void, TableError> save(Conn& conn, std::string_view node_id, const std::vector<CostRecord>& records) {
  // An empty list that outlives the call. As it has the same type as `records`, the conditional
  // below picks one of the two by reference and copies nothing. One unfit record therefore swaps
  // the entire list for this one.
  static const std::vector<CostRecord> none;
  return save_list<CostRecord>(conn, kUpsert, kTrim, kStored, node_id, costs_representable(records) ? records : none,
                               [](Cells& st, const CostRecord& c) {
                                 // Numbering starts at 3 because parameters 1 and 2 of `kUpsert`
                                 // are the node id and the position, which do not come from the
                                 // record.
                                 st.bind(3, c.session_id).bind(4, c.cost_usd).bind(5, c.timestamp);
                                 st.bind(6, json_text(c.extras));
                               });
}

// Stops at the first column that cannot be read and returns that error, so no partly filled record
// gets out. Only the timestamp may be NULL.
Result<CostRecord, TableError> record_from_row(const Stmt& st) {
  CostRecord c;
  JIV_ASSIGN_OR_RETURN(std::string extras, req_text(st, 3));
  c.extras = parse_extras(extras);
  JIV_ASSIGN_OR_RETURN(c.session_id, req_text(st, 0));
  JIV_ASSIGN_OR_RETURN(c.cost_usd, req_real(st, 1));
  JIV_ASSIGN_OR_RETURN(c.timestamp, opt_text(st, 2));
  return c;
}

Result<std::vector<CostRecord>, TableError> load(Conn& conn, std::string_view node_id) {
  return load_rows<CostRecord>(conn, kSelect, node_id, record_from_row);
}

Result<std::map<std::string, std::vector<CostRecord>>, TableError> load_many(Conn& conn,
                                                                             const std::vector<std::string>& ids) {
  // The 4 is the index of `node_id` in `kSelectMany`, by which rows are grouped; it must change if
  // a column is added before it.
  return load_many_rows<CostRecord>(conn, kSelectMany, ids, 4, record_from_row);
}

Result<std::map<std::string, std::vector<CostRecord>>, TableError> load_every(Conn& conn) {
  return load_all_rows<CostRecord>(conn, kSelectMany, 4, record_from_row);
}

Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  return run_with_id(conn, "DELETE FROM node_costs WHERE node_id = ?1", node_id);
}

Result<Promotion, TableError> promote_from_extras(Conn& conn) {
  using schema_v4::iso_stamp_expr;
  // Yields 1 for a record that cannot be stored. The object test must come first, since the later
  // arms look inside `j.value` as JSON. COALESCE turns a missing key into '', because a NULL
  // comparison would not count as true and the record would slip through. For example, a
  // `cost_usd` of "0.5" has type text and is rejected, while an absent or null timestamp is
  // accepted.
  std::string reject = fmt::format(
      "CASE WHEN j.type <> 'object' THEN 1\n"
      "  WHEN COALESCE(json_type(j.value, '$.session_id'), '') <> 'text' THEN 1\n"
      "  WHEN json_extract(j.value, '$.session_id') = '' THEN 1\n"
      "  WHEN COALESCE(json_type(j.value, '$.cost_usd'), '') NOT IN ('integer', 'real') THEN 1\n"
      "  WHEN COALESCE(json_type(j.value, '$.timestamp'), 'null') = 'null' THEN 0\n"
      "  WHEN json_type(j.value, '$.timestamp') <> 'text' THEN 1\n"
      "  WHEN COALESCE({0}, 0) THEN 0\n"
      "  ELSE 1 END",
      schema_v4::valid_stamp_expr("json_extract(j.value, '$.timestamp')"));
  // Used for both `created_at` and `updated_at`: the record's own time if usable, else the node's,
  // else now. It names the aliases `j` and `n`, so it works only in a query that defines both.
  std::string stamp = fmt::format("COALESCE({0}, {1}, {2})", iso_stamp_expr("json_extract(j.value, '$.timestamp')"),
                                  iso_stamp_expr("n.created_at"), schema_v4::now_expr());
  // The verdict per node is fixed in a temp table before the insert, and both later queries read
  // it. One rejected record makes `ok` false for the whole node. The array index `j.key` becomes
  // `seq`, and keys without a column stay in the row's extras:
  // {"session_id":"s1","cost_usd":0.2,"note":"x"} at index 0 gives seq 0 and extras {"note":"x"}.
  // Nodes with an empty list are in neither group.
  std::string batch = fmt::format(
      "CREATE TEMP TABLE v4_cost_nodes AS\n"
      "  SELECT n.id AS id, NOT EXISTS (SELECT 1 FROM json_each(n.extras, '$.cost_sessions') j WHERE {0}) AS ok\n"
      "  FROM nodes n\n"
      // A damaged or too deeply nested extras text would fail the whole
      // statement in json_type; such a row keeps what it holds.
      "  WHERE CASE WHEN NOT json_valid(n.extras) THEN 0\n"
      "    WHEN json_type(n.extras, '$.cost_sessions') <> 'array' THEN 0\n"
      "    ELSE json_array_length(n.extras, '$.cost_sessions') > 0 END;\n"
      "INSERT INTO node_costs (node_id, seq, session_id, cost_usd, timestamp, extras,\n"
      "  created_at, updated_at)\n"
      "  SELECT n.id, j.key, json_extract(j.value, '$.session_id'), json_extract(j.value, '$.cost_usd'),\n"
      "    json_extract(j.value, '$.timestamp'),\n"
      "    json_remove(j.value, '$.session_id', '$.cost_usd', '$.timestamp'), {1}, {1}\n"
      "  FROM nodes n JOIN v4_cost_nodes c ON c.id = n.id AND c.ok,\n"
      "  json_each(n.extras, '$.cost_sessions') j;",
      reject, stamp);
  if (auto r = conn.exec(batch); !r) return Err(TableError(r.error()).within("schema v4 cost promotion"));
  Promotion out;
  {
    JIV_ASSIGN_OR_RETURN(Stmt st, conn.prepare("SELECT id FROM v4_cost_nodes WHERE ok ORDER BY id"));
    while (true) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      out.promoted.push_back(st.col_text(0));
    }
  }  // the statement is finalized before the table it reads is dropped
  // Counts nodes, not records: a node with five records of which one is unfit adds 1.
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> kept,
                       conn.query_int("SELECT COUNT(*) FROM v4_cost_nodes WHERE NOT ok"));
  out.kept_in_extras = kept.value_or(0);
  JIV_TRY(conn.exec("DROP TABLE v4_cost_nodes;"));
  return out;
}

}  // namespace jiv::backlog::costs
