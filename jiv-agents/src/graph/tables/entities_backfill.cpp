/*
 * Fills the entity tables from the v3 tables in one batch and counts the result. Each place a v3
 * row names a session, harness or model becomes a row of a temporary table with its time, and the
 * three entity tables are then filled by grouping that table. The entity tables and the v3 tables
 * must exist beforehand; only `findings_v3` may be absent. The temporary table outlives the batch
 * because the conflict count still reads it, and it is dropped last.
 */
#include <fmt/format.h>

#include "graph/tables/entities.h"
#include "graph/tables/schema_v4.h"

namespace jiv::backlog::entities {

using store_conn::Conn;
using tables::TableError;

namespace {

// A query that yields no value counts as zero.
Result<std::int64_t, TableError> count_refs(Conn& conn, const std::string& sql) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> n, conn.query_int(sql));
  return n.value_or(0);
}

// Every place a v3 row names a session, harness or model, with the earliest
// time the reference is known to have existed (NULL when none is).
std::string refs_select(bool with_findings) {
  auto t = [](std::string_view x) { return schema_v4::iso_stamp_expr(x); };
  // json_type fails on malformed JSON, so json_valid guards it. A stored `"x"` with its quotes
  // gives x, while a bare number or broken text gives NULL.
  std::string at_text = "CASE WHEN json_valid(at) AND json_type(at) = 'text' THEN json_extract(at, '$') END";
  // The first SELECT names the columns sid, harness, model and ts; the others match them by
  // position. A session takes `started_at` as its time, or `at` when that gives none. Rows with a
  // NULL sid, harness or model are kept here and filtered out by each reader.
  std::string s = fmt::format(
      "SELECT session_id AS sid, harness, NULL AS model, COALESCE({0}, {1}) AS ts FROM sessions_v3\n"
      "UNION ALL SELECT harness_session, harness, NULL, {2} FROM node_claims_v3\n"
      "UNION ALL SELECT source_session_id, source_harness, NULL, {3} FROM comments_v3\n"
      "UNION ALL SELECT session_id, harness, model, {4} FROM encounters_v3\n"
      "UNION ALL SELECT source_session_id, source_harness, NULL, NULL FROM node_provenance_v3\n"
      "UNION ALL SELECT spawned_by_session, spawned_by_harness, NULL, NULL FROM node_provenance_v3\n"
      "UNION ALL SELECT think_session_id, NULL, NULL, NULL FROM node_provenance_v3\n"
      "UNION ALL SELECT NULL, NULL, model, NULL FROM node_dispatch_v3\n",
      t("started_at"), t(at_text), t("locked_at"), t("created_at"), t("ts"));
  if (with_findings)
    s += fmt::format(
        "UNION ALL SELECT source_session_id, source_harness, NULL, {0} FROM findings_v3\n"
        "UNION ALL SELECT resolved_by_session_id, NULL, NULL, {1} FROM findings_v3\n",
        t("created_at"), t("resolved_at"));
  // Cost entries live in an array inside a node's extras. The outer type test drops extras where
  // that key is not an array, and the inner one drops entries whose session id is not a string.
  s += fmt::format(
      "UNION ALL SELECT session_id, NULL, NULL, {0} FROM nodes_v3\n"
      "UNION ALL SELECT json_extract(j.value, '$.session_id'), NULL, NULL, {1}\n"
      "  FROM nodes_v3 n, json_each(n.extras, '$.cost_sessions') j\n"
      "  WHERE json_type(n.extras, '$.cost_sessions') = 'array'\n"
      "    AND json_type(j.value, '$.session_id') = 'text'",
      t("created_at"), t("json_extract(j.value, '$.timestamp')"));
  return s;
}

}  // namespace

Result<std::int64_t, TableError> count_all(Conn& conn) {
  return count_refs(conn,
                    "SELECT (SELECT COUNT(*) FROM harnesses) + (SELECT COUNT(*) FROM models)"
                    " + (SELECT COUNT(*) FROM agent_sessions)");
}

Result<Backfill, TableError> backfill_from_v3(Conn& conn) {
  JIV_ASSIGN_OR_RETURN(bool with_findings, schema_v4::table_exists(conn, "findings_v3"));
  // Entity rows may exist already and are left alone by DO NOTHING, so the number added is the
  // difference between two counts.
  JIV_ASSIGN_OR_RETURN(std::int64_t before, count_all(conn));
  const std::string now = schema_v4::now_expr();
  // Harnesses are inserted before the sessions that reference them. MIN skips NULL times, so a
  // harness seen at NULL, 09:00 and 08:00 is stamped 08:00, and the current time is used only when
  // no reference has one. In the harness pick, `h.ts IS NULL` is 0 for dated rows and 1 for the
  // others, which sorts dated ones first. The index on (sid, ts) serves that lookup, which runs
  // per session.
  std::string batch = fmt::format(
      "CREATE TEMP TABLE v4_entity_refs AS {0};\n"
      "CREATE INDEX temp.v4_entity_refs_sid ON v4_entity_refs(sid, ts);\n"
      "INSERT INTO harnesses (id, created_at, updated_at)\n"
      "  SELECT harness, COALESCE(MIN(ts), {1}), COALESCE(MIN(ts), {1}) FROM v4_entity_refs\n"
      "  WHERE harness IS NOT NULL GROUP BY harness ON CONFLICT(id) DO NOTHING;\n"
      "INSERT INTO models (id, created_at, updated_at)\n"
      "  SELECT model, COALESCE(MIN(ts), {1}), COALESCE(MIN(ts), {1}) FROM v4_entity_refs\n"
      "  WHERE model IS NOT NULL GROUP BY model ON CONFLICT(id) DO NOTHING;\n"
      // A session's harness is the first one its references name, dated ones first.
      "INSERT INTO agent_sessions (id, harness_id, created_at, updated_at)\n"
      "  SELECT r.sid,\n"
      "    (SELECT h.harness FROM v4_entity_refs h WHERE h.sid = r.sid AND h.harness IS NOT NULL\n"
      "       ORDER BY h.ts IS NULL, h.ts LIMIT 1),\n"
      "    COALESCE(MIN(r.ts), {1}), COALESCE(MIN(r.ts), {1})\n"
      "  FROM v4_entity_refs r WHERE r.sid IS NOT NULL GROUP BY r.sid ON CONFLICT(id) DO NOTHING;\n",
      refs_select(with_findings), now);
  // A batch that fails midway can leave the temporary table behind, and a second attempt on this
  // connection would then fail to create it. The result of the drop is ignored so that the first
  // error is the one returned.
  if (auto r = conn.exec(batch); !r) {
    (void)conn.exec("DROP TABLE IF EXISTS temp.v4_entity_refs;");
    return Err(TableError(r.error()).within("schema v4 entity backfill"));
  }
  Backfill out;
  JIV_ASSIGN_OR_RETURN(std::int64_t after, count_all(conn));
  out.created = after - before;
  // Counts the whole table, including sessions that were there before the backfill.
  JIV_ASSIGN_OR_RETURN(out.legacy_session_ids,
                       count_refs(conn, "SELECT COUNT(*) FROM agent_sessions WHERE harness_id IS NULL"));
  // DISTINCT keeps a session named twice with the same harness from counting. A session counted
  // here still has one entity row, holding the harness picked above.
  JIV_ASSIGN_OR_RETURN(out.harness_conflicts,
                       count_refs(conn,
                                  "SELECT COUNT(*) FROM (SELECT sid FROM v4_entity_refs WHERE sid IS NOT NULL\n"
                                  "  AND harness IS NOT NULL GROUP BY sid HAVING COUNT(DISTINCT harness) >= 2)"));
  JIV_TRY(conn.exec("DROP TABLE temp.v4_entity_refs;"));
  return out;
}

}  // namespace jiv::backlog::entities
