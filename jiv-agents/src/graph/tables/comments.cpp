/*
 * Maps a node's list of notes to rows of `comments` and back. `save` upserts the list and trims
 * the rows beyond its end, while the loaders all turn a row into a note through `record_of`,
 * whether it comes from a live statement or from a copy. `copy_every` and `group_every` split one
 * load in two, so that only the first half needs the connection. Columns are matched by position:
 * the selects, the parameter numbers of the upsert and the field array in `record_of` must change
 * together. `copy_from_v3` stands apart and moves the old rows in SQL alone.
 */
#include "graph/tables/comments.h"

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::comments {

using namespace table_util;
using model::Comment;

namespace {

// Columns 0 to 8 are the optional texts in the order `record_of` lists them, and column 9 is
// `extras`.
const char* const kSelect =
    "SELECT created_at, body, kind, title, details, difficulty, source,\n"
    "source_session_id, source_harness, extras\n"
    "FROM comments WHERE node_id = ?1 ORDER BY seq";
// `node_id` comes last, as column 10, so that columns 0 to 9 sit where `kSelect` has them and one
// mapping serves both. The ordering keeps a node's notes together and in list order.
const char* const kSelectMany =
    "SELECT created_at, body, kind, title, details, difficulty, source,\n"
    "source_session_id, source_harness, extras, node_id\n"
    "FROM comments WHERE node_id IN ({0}) ORDER BY node_id, seq";
// The WHERE clause skips a row whose values are all unchanged, so its `updated_at` keeps its old
// stamp. IS NOT treats NULL as a value: a title going from NULL to 'a' counts as a change, whereas
// <> would yield NULL and the update would be lost. A new column has to be added to the insert
// list, the SET list and both sides of this comparison.
const char* const kUpsert =
    "INSERT INTO comments (node_id, seq, created_at, body, kind, title, details, difficulty, source,\n"
    "  source_session_id, source_harness, extras)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
    "ON CONFLICT(node_id, seq) DO UPDATE SET created_at = excluded.created_at,\n"
    "  body = excluded.body, kind = excluded.kind, title = excluded.title, details = excluded.details,\n"
    "  difficulty = excluded.difficulty, source = excluded.source,\n"
    "  source_session_id = excluded.source_session_id, source_harness = excluded.source_harness,\n"
    "  extras = excluded.extras, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (comments.created_at, comments.body, comments.kind, comments.title, comments.details,\n"
    "  comments.difficulty, comments.source, comments.source_session_id, comments.source_harness,\n"
    "  comments.extras)\n"
    "  IS NOT (excluded.created_at, excluded.body, excluded.kind, excluded.title, excluded.details,\n"
    "  excluded.difficulty, excluded.source, excluded.source_session_id, excluded.source_harness,\n"
    "  excluded.extras)";
// After `seq`, the columns follow the upsert's parameters 3 to 12 in order. There is no ORDER BY,
// so rows have to be matched by `seq` and not by arrival.
const char* const kStored =
    "SELECT seq, created_at, body, kind, title, details, difficulty, source, source_session_id, source_harness, extras "
    "FROM comments WHERE node_id = ?1";
// With rows 0 to 4 stored and ?2 = 3, rows 3 and 4 go and the earlier ones are left untouched.
const char* const kTrim = "DELETE FROM comments WHERE node_id = ?1 AND seq >= ?2";

}  // namespace

// IF NOT EXISTS makes a second run harmless, but it also means that an existing table never gains
// a column from an edit here. Column definitions must all come before the table constraints, so
// the `updated` piece stays ahead of the check and the primary key.
std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS comments (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL,\n"
         "  created_at TEXT,\n"
         "  body TEXT,\n"
         "  kind TEXT,\n"
         "  title TEXT,\n"
         "  details TEXT,\n"
         "  difficulty TEXT,\n"
         "  source TEXT,\n"
         "  source_session_id TEXT REFERENCES agent_sessions(id),\n"
         "  source_harness TEXT REFERENCES harnesses(id),\n"
         "  extras TEXT NOT NULL DEFAULT '{}'" +
         schema_v4::updated("comments") + ",\n  " + schema_v4::iso_check("comments", "created_at") +
         ",\n  PRIMARY KEY (node_id, seq)\n);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

Result<void, TableError> save(Conn& conn, std::string_view node_id, const std::vector<Comment>& notes) {
  // The lambda binds only 3 to 12. The node id and `seq` are left to `save_list`, as a note
  // carries no `seq` of its own.
  return save_list<Comment>(conn, kUpsert, kTrim, kStored, node_id, notes, [](Cells& st, const Comment& c) {
    st.bind(3, c.ts).bind(4, c.text).bind(5, c.kind).bind(6, c.title).bind(7, c.details);
    st.bind(8, c.difficulty).bind(9, c.source).bind(10, entity(c.source_session_id));
    st.bind(11, entity(c.source_harness)).bind(12, json_text(c.extras));
  });
}

namespace {
// One mapping for a statement's current row and for a copied one.
template <class Row>
Result<Comment, TableError> record_of(const Row& st) {
  Comment c;
  JIV_ASSIGN_OR_RETURN(std::string extras, req_text(st, 9));
  c.extras = parse_extras(extras);
  // Entry i receives column i, and the loop bound below must equal the length of this array. `ts`
  // is read from `created_at` alone, so a note whose time was moved into `extras` loads with `ts`
  // unset.
  model::OptText* f[] = {
      &c.ts, &c.text, &c.kind, &c.title, &c.details, &c.difficulty, &c.source, &c.source_session_id, &c.source_harness};
  for (int i = 0; i < 9; ++i) {
    JIV_ASSIGN_OR_RETURN(*f[i], opt_text(st, i));
  }
  return c;
}
}  // namespace

Result<Comment, TableError> record_from_row(const Stmt& st) { return record_of(st); }

Result<std::vector<Comment>, TableError> load(Conn& conn, std::string_view node_id) {
  return load_rows<Comment>(conn, kSelect, node_id, record_from_row);
}

Result<std::map<std::string, std::vector<Comment>>, TableError> load_many(Conn& conn,
                                                                          const std::vector<std::string>& ids) {
  // The 10 is the position of `node_id` in `kSelectMany`; it moves if a column is added before it.
  return load_many_rows<Comment>(conn, kSelectMany, ids, 10, record_from_row);
}

Result<std::map<std::string, std::vector<Comment>>, TableError> load_every(Conn& conn) {
  return load_all_rows<Comment>(conn, kSelectMany, 10, record_from_row);
}

Result<std::unique_ptr<tables::CopiedTable>, TableError> copy_every(Conn& conn) {
  // The table comes back by pointer because it can be neither copied nor moved: its rows point at
  // the names stored beside them.
  return copy_every_node(conn, kSelectMany);
}

Result<std::map<std::string, std::vector<Comment>>, TableError> group_every(const tables::CopiedRows& rows) {
  // Needs no connection, but the table that owns `rows` must stay alive until this returns.
  return group_copied_rows<Comment>(rows, 10, [](const CopiedRow& row) { return record_of(row); });
}

Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  return run_with_id(conn, "DELETE FROM comments WHERE node_id = ?1", node_id);
}

Result<void, TableError> copy_from_v3(Conn& conn) {
  using schema_v4::iso_stamp_expr;
  std::string valid = schema_v4::valid_stamp_expr("c.created_at");
  // A `created_at` that passes the check is kept. One that fails, say 'yesterday', becomes NULL
  // and is kept as {"ts":"yesterday"} in `extras`; a NULL one leaves `extras` alone. The inner
  // COALESCE turns an unknown check result into 0, so that NOT gives a definite answer.
  // `updated_at` takes the first value present of the note's time, its node's time and now. The
  // LEFT JOIN keeps a note whose node has no row in `nodes_v3`, where an inner join would drop it
  // silently.
  std::string sql = fmt::format(
      "INSERT INTO comments (rowid, node_id, seq, created_at, body, kind, title, details,\n"
      "  difficulty, source, source_session_id, source_harness, extras, updated_at)\n"
      "SELECT c.rowid, c.node_id, c.seq,\n"
      "  CASE WHEN COALESCE({0}, 0) THEN c.created_at ELSE NULL END,\n"
      "  c.body, c.kind, c.title, c.details, c.difficulty, c.source, c.source_session_id, c.source_harness,\n"
      "  CASE WHEN c.created_at IS NOT NULL AND NOT COALESCE({0}, 0)\n"
      "    THEN json_set(c.extras, '$.ts', c.created_at) ELSE c.extras END,\n"
      "  COALESCE({1}, {2}, {3})\n"
      "FROM comments_v3 c LEFT JOIN nodes_v3 n ON n.id = c.node_id;",
      valid, iso_stamp_expr("c.created_at"), iso_stamp_expr("n.created_at"), schema_v4::now_expr());
  if (auto r = conn.exec(sql); !r) return Err(TableError(r.error()).within("schema v4 comments copy"));
  return {};
}

}  // namespace jiv::backlog::comments
