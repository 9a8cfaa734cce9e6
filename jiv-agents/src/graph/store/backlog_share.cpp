/*
 * Provides the SQL function that guard triggers call, the list of shared tables, a column lookup
 * and the removal of the guards. Each database helper works on the caller's connection and hands a
 * failure back as a DbError.
 */
#include "graph/store/backlog_share.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace jiv::backlog_share {

namespace {

void writer_fn(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int64(ctx, 1); }

}  // namespace

const std::vector<std::string>& shared_tables() {
  static const std::vector<std::string> tables = {
      "harnesses",     "models",          "agent_sessions", "nodes",     "nodes_raw",
      "node_dispatch", "node_provenance", "supersessions",  "sessions",  "comments",
      "encounters",    "findings",        "pull_requests",  "relations", "relations_unresolved",
      "node_costs",    "decisions",       "node_decisions", "edges"};
  return tables;
}

Result<void, backlog::DbError> register_writer(store_conn::Conn& conn) {
  // SQLite keeps registered functions per connection, so each new write connection has to go
  // through this again.
  int rc = sqlite3_create_function_v2(conn.raw(), "jiv_backlog_writer", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      writer_fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err(backlog::DbError(conn.last_error()));
  return {};
}

Result<std::vector<std::pair<std::string, int64_t>>, backlog::DbError> column_info(store_conn::Conn& conn,
                                                                                   std::string_view table) {
  // Table names come from the fixed list above, never from outside; a quote in
  // one would still only end the string literal, so it is doubled.
  std::string quoted;
  // Doubling follows SQL literal rules: o'k becomes o''k.
  for (char c : table) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt st,
                       conn.prepare(fmt::format("SELECT name, pk FROM pragma_table_info('{}')", quoted)));
  std::vector<std::pair<std::string, int64_t>> out;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    // The second value is 0 for a column outside the primary key, otherwise its position in the
    // key counted from 1.
    out.emplace_back(st.col_text(0), st.col_int(1));
  }
  return out;
}

Result<void, backlog::DbError> unguard(store_conn::Conn& conn) {
  std::string batch;
  {
    // In LIKE a bare underscore matches any character, so the escapes limit the match to names
    // with literal underscores. Names are gathered first and dropped as one batch afterwards.
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                                           "name LIKE 'jiv\\_share\\_guard\\_%' ESCAPE '\\'"));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string name = st.col_text(0);
      std::string q;
      for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      batch += fmt::format("DROP TRIGGER IF EXISTS main.\"{}\";\n", q);
    }
  }  // finalized before the triggers are dropped
  // With no guards present nothing is executed, so repeating the call costs only the query.
  if (batch.empty()) return {};
  JIV_TRY(conn.exec(batch));
  return {};
}

}  // namespace jiv::backlog_share
