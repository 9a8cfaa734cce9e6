/*
 * Builds the FTS5 index over `nodes` with the triggers that maintain it, and refills it on demand.
 * ensure_table can be called repeatedly: it creates what is missing and calls rebuild just when
 * the index table was absent.
 */
#include "graph/db/search_index.h"

namespace jiv::backlog::search_index {

using store_conn::Conn;

namespace {

// UNINDEXED lets a query return the id without matching on it. content_rowid ties each entry to
// the rowid of its `nodes` row.
const char* const kCreate =
    "CREATE VIRTUAL TABLE IF NOT EXISTS nodes_fts USING fts5(\n"
    "  id UNINDEXED, title, slug, description,\n"
    "  content='nodes', content_rowid='rowid', tokenize='unicode61')";

// External content: the index learns of a change only from these triggers, and
// an entry leaves it only through the 'delete' command with the old values.
const char* const kTriggers =
    "CREATE TRIGGER IF NOT EXISTS nodes_fts_ai AFTER INSERT ON nodes BEGIN\n"
    "  INSERT INTO nodes_fts(rowid, id, title, slug, description)\n"
    "    VALUES (new.rowid, new.id, new.title, new.slug, new.description);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS nodes_fts_ad AFTER DELETE ON nodes BEGIN\n"
    "  INSERT INTO nodes_fts(nodes_fts, rowid, id, title, slug, description)\n"
    "    VALUES ('delete', old.rowid, old.id, old.title, old.slug, old.description);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS nodes_fts_au AFTER UPDATE OF id, title, slug, description ON nodes BEGIN\n"
    "  INSERT INTO nodes_fts(nodes_fts, rowid, id, title, slug, description)\n"
    "    VALUES ('delete', old.rowid, old.id, old.title, old.slug, old.description);\n"
    "  INSERT INTO nodes_fts(rowid, id, title, slug, description)\n"
    "    VALUES (new.rowid, new.id, new.title, new.slug, new.description);\n"
    "END;\n";

}  // namespace

// Existence is read before the CREATE, because IF NOT EXISTS does not tell whether it made the
// table. Without the refill, rows older than the triggers would stay unsearchable.
Result<void, DbError> ensure_table(Conn& conn) {
  JIV_ASSIGN_OR_RETURN(
      std::optional<std::int64_t> existed,
      conn.query_int("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes_fts')"));
  JIV_TRY(conn.exec(kCreate));
  JIV_TRY(conn.exec(kTriggers));
  if (existed.value_or(0) == 0) return rebuild(conn);
  return {};
}

// 'rebuild' is an FTS5 command written as an insert: it discards the index and reads the content
// table again.
Result<void, DbError> rebuild(Conn& conn) {
  JIV_TRY(conn.exec("INSERT INTO nodes_fts(nodes_fts) VALUES('rebuild')"));
  return {};
}

}  // namespace jiv::backlog::search_index
