/*
 * Creates the `edges` table with indexes for lookup from either end of a link, each combined with
 * the link's kind.
 */
#include "graph/tables/edges.h"

#include "graph/tables/schema_v4.h"

namespace jiv::backlog::edges {

// `valid_to` may be NULL while `valid_from` may not. Neither end has a foreign key, so deleting an
// entity leaves its edges in place.
std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS edges (\n"
         "  seq INTEGER PRIMARY KEY,\n"
         "  src_kind TEXT NOT NULL,\n"
         "  src_id TEXT NOT NULL,\n"
         "  dst_kind TEXT NOT NULL,\n"
         "  dst_id TEXT NOT NULL,\n"
         "  kind TEXT NOT NULL,\n"
         "  valid_from TEXT NOT NULL,\n"
         "  valid_to TEXT" +
         schema_v4::stamps("edges") +
         "\n);\n"
         "CREATE INDEX IF NOT EXISTS edges_src_kind ON edges(src_id, kind);\n"
         "CREATE INDEX IF NOT EXISTS edges_dst_kind ON edges(dst_id, kind);\n";
}

Result<void, tables::TableError> ensure_table(store_conn::Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

}  // namespace jiv::backlog::edges
