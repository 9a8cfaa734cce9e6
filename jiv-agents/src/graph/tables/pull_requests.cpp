/*
 * Stores a node's pull requests as rows keyed by node and position, and reads them back in that
 * order. `compose` flattens the primary and additional ones into one list, which `save` brings the
 * rows in line with, leaving unchanged rows unwritten. The three loaders share `record_from_row`,
 * so their SELECTs must keep the same five leading columns. `copy_from_v3` fills the table from
 * the v3 layout and reads `nodes_v3` for the stamps, so it has to run while both v3 tables exist.
 */
#include "graph/tables/pull_requests.h"

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::pull_requests {

using namespace table_util;
using model::PullRequest;

namespace {

const char* const kSelect =
    "SELECT number, url, merge_status, note, extras\n"
    "FROM pull_requests WHERE node_id = ?1 ORDER BY seq";
// `node_id` comes last, at index 5, so that columns 0 to 4 match `kSelect` and `record_from_row`
// can read either result.
const char* const kSelectMany =
    "SELECT number, url, merge_status, note, extras, node_id\n"
    "FROM pull_requests WHERE node_id IN ({0}) ORDER BY node_id, seq";
// The row comparison with IS NOT treats two NULLs as equal, so a row whose five values are
// unchanged is not written and keeps its `updated_at`. With `<>`, a change from NULL to a value
// would be missed.
const char* const kUpsert =
    "INSERT INTO pull_requests (node_id, seq, number, url, merge_status, note, extras)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(node_id, seq) DO UPDATE SET number = excluded.number,\n"
    "  url = excluded.url, merge_status = excluded.merge_status, note = excluded.note,\n"
    "  extras = excluded.extras, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (pull_requests.number, pull_requests.url, pull_requests.merge_status, pull_requests.note,\n"
    "  pull_requests.extras)\n"
    "  IS NOT (excluded.number, excluded.url, excluded.merge_status, excluded.note, excluded.extras)";
// After `seq`, the columns stand in the order of the upsert's parameters 3 to 7. A column added to
// one has to be added to the other.
const char* const kStored = "SELECT seq, number, url, merge_status, note, extras FROM pull_requests WHERE node_id = ?1";
// Positions start at 0, so the bound is the length of the new list: with 2, rows 0 and 1 stay and
// any later ones go.
const char* const kTrim = "DELETE FROM pull_requests WHERE node_id = ?1 AND seq >= ?2";

}  // namespace

std::string ddl() {
  // The primary key is also the conflict target of `kUpsert`, which fails without it. Rows go with
  // their node through the cascade.
  return "CREATE TABLE IF NOT EXISTS pull_requests (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL,\n"
         "  number INTEGER,\n"
         "  url TEXT,\n"
         "  merge_status TEXT,\n"
         "  note TEXT,\n"
         "  extras TEXT NOT NULL DEFAULT '{}'" +
         schema_v4::stamps("pull_requests") +
         ",\n  PRIMARY KEY (node_id, seq)\n);\n"
         "CREATE INDEX IF NOT EXISTS pull_requests_number ON pull_requests(number);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

// Without a primary, the first additional pull request takes position 0. Both absent gives an
// empty list.
std::vector<PullRequest> compose(const model::Node& node) {
  std::vector<PullRequest> out;
  if (node.primary_pr) out.push_back(*node.primary_pr);
  if (node.additional_prs) out.insert(out.end(), node.additional_prs->begin(), node.additional_prs->end());
  return out;
}

Result<void, TableError> save(Conn& conn, std::string_view node_id, const std::vector<PullRequest>& list) {
  // Binds only the record's own values; parameters 1 and 2 are the node id and the position.
  return save_list<PullRequest>(conn, kUpsert, kTrim, kStored, node_id, list, [](Cells& st, const PullRequest& p) {
    st.bind(3, p.number).bind(4, p.url).bind(5, p.merge_status).bind(6, p.note).bind(7, json_text(p.extras));
  });
}

Result<PullRequest, TableError> record_from_row(const Stmt& st) {
  PullRequest p;
  // `extras` is NOT NULL in the table and is read as required, while the other four may be NULL.
  JIV_ASSIGN_OR_RETURN(std::string extras, req_text(st, 4));
  p.extras = parse_extras(extras);
  JIV_ASSIGN_OR_RETURN(p.number, opt_int(st, 0));
  // Columns 1, 2 and 3 in SELECT order; reordering this array would swap the texts without an
  // error.
  model::OptText* f[] = {&p.url, &p.merge_status, &p.note};
  for (int i = 0; i < 3; ++i) {
    JIV_ASSIGN_OR_RETURN(*f[i], opt_text(st, 1 + i));
  }
  return p;
}

Result<std::vector<PullRequest>, TableError> load(Conn& conn, std::string_view node_id) {
  return load_rows<PullRequest>(conn, kSelect, node_id, record_from_row);
}

Result<std::map<std::string, std::vector<PullRequest>>, TableError> load_many(Conn& conn,
                                                                              const std::vector<std::string>& ids) {
  return load_many_rows<PullRequest>(conn, kSelectMany, ids, 5, record_from_row);
}

Result<std::map<std::string, std::vector<PullRequest>>, TableError> load_every(Conn& conn) {
  return load_all_rows<PullRequest>(conn, kSelectMany, 5, record_from_row);
}

Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  return run_with_id(conn, "DELETE FROM pull_requests WHERE node_id = ?1", node_id);
}

Result<void, TableError> copy_from_v3(Conn& conn) {
  // A v3 row has no stamps of its own here, so both come from the owning node's `created_at`. If
  // that gives no stamp, or the LEFT JOIN finds no node, now is used.
  std::string stamp =
      fmt::format("COALESCE({0}, {1})", schema_v4::iso_stamp_expr("n.created_at"), schema_v4::now_expr());
  std::string sql = fmt::format(
      "INSERT INTO pull_requests (rowid, node_id, seq, number, url, merge_status, note,\n"
      "  extras, created_at, updated_at)\n"
      "SELECT p.rowid, p.node_id, p.seq, p.number, p.url, p.merge_status, p.note, p.extras,\n"
      "  {0}, {0}\n"
      "FROM pull_requests_v3 p LEFT JOIN nodes_v3 n ON n.id = p.node_id;",
      stamp);
  if (auto r = conn.exec(sql); !r) return Err(TableError(r.error()).within("schema v4 pull_requests copy"));
  return {};
}

}  // namespace jiv::backlog::pull_requests
