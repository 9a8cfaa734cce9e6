/*
 * Builds SQL text for the tables and for the copies into them, and asks one question of a live
 * connection. The small expressions nest in the larger ones: the now expression is both the column
 * default and what the touch trigger writes, and the ISO check closes the stamp fragments. Names
 * and expressions are pasted in unquoted, so they must be fixed SQL and not data.
 */
#include "graph/tables/schema_v4.h"

#include <fmt/format.h>

namespace jiv::backlog::schema_v4 {

using tables::TableError;

std::string now_expr() { return "strftime('%Y-%m-%dT%H:%M:%fZ','now')"; }

std::string iso_stamp_expr(std::string_view x) { return fmt::format("strftime('%Y-%m-%dT%H:%M:%fZ', {})", x); }

// Both halves are needed: `2026-01-02T03:04:05+02:00` is a readable time but not written as UTC.
std::string valid_stamp_expr(std::string_view x) {
  return fmt::format("(datetime({0}) IS NOT NULL AND ({0} GLOB '*Z' OR {0} GLOB '*+00:00'))", x);
}

std::string iso_check(std::string_view table, std::string_view column) {
  return fmt::format(
      "CONSTRAINT {0}_{1}_iso CHECK ({1} IS NULL OR (datetime({1}) IS NOT NULL\n"
      "           AND ({1} GLOB '*Z' OR {1} GLOB '*+00:00')))",
      table, column);
}

// Ends in table constraints, which SQLite accepts only after the last column, so only further
// constraints may follow it.
std::string stamps(std::string_view table) {
  return fmt::format(
      ",\n  created_at TEXT NOT NULL DEFAULT ({0}),\n  updated_at TEXT NOT NULL DEFAULT ({0}),\n  {1},\n  {2}",
      now_expr(), iso_check(table, "created_at"), iso_check(table, "updated_at"));
}

std::string updated(std::string_view table) {
  return fmt::format(",\n  updated_at TEXT NOT NULL DEFAULT ({0}),\n  {1}", now_expr(), iso_check(table, "updated_at"));
}

// An update that writes a different stamp itself fails the WHEN test and keeps its value.
std::string touch_trigger(std::string_view table) {
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS {0}_touch AFTER UPDATE ON {0}\n"
      "         WHEN NEW.updated_at IS OLD.updated_at BEGIN\n"
      "           UPDATE {0} SET updated_at = {1} WHERE rowid = NEW.rowid;\n"
      "         END;\n",
      table, now_expr());
}

Result<bool, TableError> table_exists(store_conn::Conn& conn, std::string_view name) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> found,
                       conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name));
  return found.has_value();
}

std::string v4_node_claims_ddl() {
  return "CREATE TABLE IF NOT EXISTS node_claims (\n"
         "  node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  locked_by TEXT,\n"
         "  harness TEXT REFERENCES harnesses(id),\n"
         "  harness_session TEXT REFERENCES agent_sessions(id),\n"
         "  created_at TEXT" +
         updated("node_claims") + ",\n  " + iso_check("node_claims", "created_at") + "\n);";
}

}  // namespace jiv::backlog::schema_v4
