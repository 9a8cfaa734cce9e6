#include "graph/tables/decisions.h"

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"

namespace jiv::backlog::decisions {

using schema_v4::iso_check;
using schema_v4::now_expr;

std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS decisions (\n"
         "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "  event_id TEXT NOT NULL UNIQUE,\n"
         "  event_type TEXT NOT NULL,\n"
         "  created_at TEXT NOT NULL DEFAULT (" +
         now_expr() +
         "),\n"
         "  source TEXT,\n"
         "  data TEXT NOT NULL" +
         schema_v4::updated("decisions") + ",\n  " + iso_check("decisions", "created_at") +
         "\n);\n"
         "CREATE INDEX IF NOT EXISTS decisions_event_id ON decisions(event_id);\n"
         "CREATE TABLE IF NOT EXISTS node_decisions (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  event_id TEXT NOT NULL REFERENCES decisions(event_id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL" +
         schema_v4::stamps("node_decisions") +
         ",\n  PRIMARY KEY (node_id, event_id)\n);\n"
         "CREATE INDEX IF NOT EXISTS node_decisions_order ON node_decisions(node_id, seq);\n";
}

std::string triggers() { return schema_v4::touch_trigger("decisions") + schema_v4::touch_trigger("node_decisions"); }

Result<void, tables::TableError> ensure_table(store_conn::Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

Result<void, tables::TableError> copy_from_v3(store_conn::Conn& conn, bool with_links) {
  std::string stamp = fmt::format("COALESCE({0}, {1})", schema_v4::iso_stamp_expr("d.ts"), now_expr());
  std::string batch = fmt::format(
      "INSERT INTO decisions (seq, event_id, event_type, created_at, source, data, updated_at)\n"
      "  SELECT d.seq, d.event_id, d.event_type, d.ts, d.source, d.data, {0} FROM decisions_v3 d;\n"
      // New rows must never reuse an old seq, even one whose row is gone.
      "UPDATE sqlite_sequence SET seq = MAX(seq, {1}) WHERE name = 'decisions';\n"
      "INSERT INTO sqlite_sequence (name, seq) SELECT 'decisions', {1}\n"
      "  WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'decisions') AND {1} > 0;\n",
      stamp, "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'decisions_v3'), 0)");
  if (with_links)
    batch += fmt::format(
        "INSERT INTO node_decisions (node_id, event_id, seq, created_at, updated_at)\n"
        "  SELECT l.node_id, l.event_id, l.seq, {0}, {0}\n"
        "  FROM node_decisions_v3 l LEFT JOIN decisions_v3 d ON d.event_id = l.event_id;\n",
        stamp);
  if (auto r = conn.exec(batch); !r) return Err(tables::TableError(r.error()).within("schema v4 decisions copy"));
  return {};
}

}  // namespace jiv::backlog::decisions
