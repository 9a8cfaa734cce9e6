/*
 * Records decision events, links them to nodes and reads them back. A caller inserts an event
 * first and then passes the returned id to `attach_subject`, which finds the node and hands over
 * to `attach_node`; the order matters because a link references an existing `event_id`. A
 * retraction is stored as a further row and deletes nothing, so `live_answer` works out at read
 * time which decision still stands. The schema functions build the tables, and `copy_from_v3`
 * fills them from the older layout.
 */
#include "graph/tables/decisions.h"

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"

namespace jiv::backlog::decisions {

using schema_v4::iso_check;
using schema_v4::now_expr;

// AUTOINCREMENT keeps `seq` from being reused after a delete, so ordering by it gives recording
// order. UNIQUE on `event_id` serves both the duplicate check in `insert_event` and the foreign
// key of `node_decisions`. In that second table `seq` is a position within one node. Deleting a
// node or a decision also deletes its links where foreign keys are enforced.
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

// Kept apart from `ddl`, so `ensure_table` creates the tables without these triggers.
std::string triggers() { return schema_v4::touch_trigger("decisions") + schema_v4::touch_trigger("node_decisions"); }

Result<void, tables::TableError> ensure_table(store_conn::Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

Result<void, tables::TableError> copy_from_v3(store_conn::Conn& conn, bool with_links) {
  std::string stamp = fmt::format("COALESCE({0}, {1})", schema_v4::iso_stamp_expr("d.ts"), now_expr());
  // Decisions are copied before links, which reference them. The counter in `sqlite_sequence` is
  // then raised to the old one: if the old table had reached 12 but its highest remaining row is
  // 9, the next insert gets 13 and not 10. The final INSERT covers the case where the new table
  // has no counter row yet.
  std::string batch = fmt::format(
      "INSERT INTO decisions (seq, event_id, event_type, created_at, source, data, updated_at)\n"
      "  SELECT d.seq, d.event_id, d.event_type, d.ts, d.source, d.data, {0} FROM decisions_v3 d;\n"
      // New rows must never reuse an old seq, even one whose row is gone.
      "UPDATE sqlite_sequence SET seq = MAX(seq, {1}) WHERE name = 'decisions';\n"
      "INSERT INTO sqlite_sequence (name, seq) SELECT 'decisions', {1}\n"
      "  WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'decisions') AND {1} > 0;\n",
      stamp, "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'decisions_v3'), 0)");
  // `stamp` refers to `d.ts`, so the link query has to join the old decisions under the alias `d`.
  // The LEFT JOIN keeps a link in the result even when no decision matches it.
  if (with_links)
    batch += fmt::format(
        "INSERT INTO node_decisions (node_id, event_id, seq, created_at, updated_at)\n"
        "  SELECT l.node_id, l.event_id, l.seq, {0}, {0}\n"
        "  FROM node_decisions_v3 l LEFT JOIN decisions_v3 d ON d.event_id = l.event_id;\n",
        stamp);
  if (auto r = conn.exec(batch); !r) return Err(tables::TableError(r.error()).within("schema v4 decisions copy"));
  return {};
}

namespace {

std::string sql_text(const store_conn::SqlError& e) { return e.message(); }

// The pointer refers into `obj` and is valid only while that object lives unchanged. A key holding
// JSON null still gives a non-null pointer.
const json_text::Json* member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type looks the same as a missing one, so a numeric `ts` counts as no `ts`.
std::optional<std::string> string_member(const json_text::Json& obj, const char* key) {
  auto* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// The event is checked completely before any SQL runs, and each failure comes back as readable
// text.
Result<std::string, std::string> insert_event(store_conn::Conn& conn, const json_text::Json& event) {
  auto type = string_member(event, "type");
  if (!type) return Err(std::string("event has no type"));
  bool retraction = *type == "decision_retracted";
  if (*type != "operator_decision" && !retraction)
    return Err("unsupported event type " + json_text::quote(*type, false));
  auto* data = member(event, "data");
  if (!data || !data->is_object()) return Err(std::string("event data is not an object"));
  // The two event types carry their id under different keys; whichever applies becomes `event_id`.
  auto id = string_member(*data, retraction ? "retraction_id" : "decision_id");
  if (!id || id->empty())
    return Err(std::string(retraction ? "decision_retracted has no retraction_id" : "operator_decision has no decision_id"));
  // The time fallback is spelled out because a column default does not apply when the column is
  // named in the insert. The conflict clause covers only a repeated `event_id`; other constraint
  // failures are still returned as errors.
  auto st = conn.prepare(
      "INSERT INTO decisions (event_id, event_type, created_at, source, data)\n"
      "  VALUES (?1, ?2, COALESCE(?3, " +
      now_expr() + "), ?4, ?5) ON CONFLICT(event_id) DO NOTHING");
  if (!st) return Err(sql_text(st.error()));
  st->bind(1, *id).bind(2, *type).bind(3, string_member(event, "ts")).bind(4, string_member(event, "source"));
  // Only the `data` object is serialized. Type, time and source live in their own columns, and
  // other top-level keys of the event are not stored.
  st->bind(5, json_text::compact_dumps(*data, false));
  if (auto r = st->run(); !r) return Err(sql_text(r.error()));
  return *id;
}

// The first link of a node gets position 0, and later ones get the highest position plus one:
// after 0 and 3 comes 4, so gaps are not filled. Linking again keeps the old position.
Result<void, std::string> attach_node(store_conn::Conn& conn, std::string_view node_id, std::string_view event_id) {
  auto r = conn.run(
      "INSERT INTO node_decisions (node_id, event_id, seq)\n"
      "  VALUES (?1, ?2, (SELECT COALESCE(MAX(seq), -1) + 1 FROM node_decisions WHERE node_id = ?1))\n"
      "  ON CONFLICT(node_id, event_id) DO NOTHING",
      node_id, event_id);
  if (!r) return Err(sql_text(r.error()));
  return {};
}

Result<void, std::string> attach_subject(store_conn::Conn& conn, const json_text::Json& event,
                                         std::string_view event_id) {
  auto* data = member(event, "data");
  if (!data) return {};
  auto subject = string_member(*data, "subject");
  if (!subject) return {};
  // Exact id, exact slug, then either ignoring case; only the first lookup's
  // failure is an error, a later one counts as no match.
  static constexpr const char* kLookups[] = {
      "SELECT id FROM nodes WHERE id = ?1 LIMIT 1",
      "SELECT id FROM nodes WHERE slug = ?1 LIMIT 1",
      "SELECT id FROM nodes WHERE lower(id) = lower(?1) LIMIT 1",
      "SELECT id FROM nodes WHERE lower(slug) = lower(?1) LIMIT 1",
  };
  // The order sets precedence: a node whose id matches wins over another whose slug matches. The
  // first hit returns, so a call links at most one node.
  for (size_t i = 0; i < std::size(kLookups); ++i) {
    auto found = conn.query_text(kLookups[i], *subject);
    if (!found) {
      if (i == 0) return Err(sql_text(found.error()));
      continue;
    }
    // `found` tells whether the query ran, `*found` whether it gave a row.
    if (*found) return attach_node(conn, **found, event_id);
  }
  return {};
}

// Retractions are matched by decision id, not by position. If a question was answered at seq 3 and
// again at seq 7, retracting the second makes the first one live again. Finding no answer is a
// success with an empty optional.
Result<std::optional<LiveAnswer>, std::string> live_answer(store_conn::Conn& conn, std::string_view question_id) {
  auto st = conn.prepare(
      "SELECT d.created_at, d.source, d.data FROM decisions d\n"
      "  WHERE d.event_type = ?1 AND json_extract(d.data, '$.question_id') = ?2\n"
      "    AND NOT EXISTS (SELECT 1 FROM decisions r WHERE r.event_type = ?3\n"
      "      AND json_extract(r.data, '$.target_decision_id') = json_extract(d.data, '$.decision_id'))\n"
      "  ORDER BY d.seq DESC LIMIT 1");
  if (!st) return Err(sql_text(st.error()));
  st->bind(1, "operator_decision").bind(2, question_id).bind(3, "decision_retracted");
  auto row = st->step();
  if (!row) return Err(sql_text(row.error()));
  if (!*row) return std::optional<LiveAnswer>{};
  LiveAnswer a;
  a.created_at = st->col_text(0);
  // Checked for NULL first so that an absent source stays distinct from an empty one.
  if (!st->is_null(1)) a.source = st->col_text(1);
  a.data = st->col_text(2);
  return std::optional<LiveAnswer>{std::move(a)};
}

namespace {

json_text::Json decision_row(json_text::Json data, std::string created_at, std::string event_type) {
  // Set in place where the data holds the key already, else added at the end.
  data["ts"] = std::move(created_at);
  data["_event_type"] = std::move(event_type);
  return data;
}

}  // namespace

// `damaged` is added to and never reset, so the caller must set it to zero beforehand.
Result<std::vector<json_text::Json>, std::string> read_rows(store_conn::Conn& conn, std::size_t* damaged) {
  auto st = conn.prepare("SELECT event_type, created_at, data FROM decisions ORDER BY seq");
  if (!st) return Err(sql_text(st.error()));
  std::vector<json_text::Json> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return Err(sql_text(more.error()));
    if (!*more) break;
    auto data = json_text::parse(st->col_text(2));
    if (!data || !data->is_object()) {
      if (damaged) ++*damaged;
      continue;
    }
    rows.push_back(decision_row(std::move(*data), st->col_text(1), st->col_text(0)));
  }
  return rows;
}

Result<std::vector<json_text::Json>, std::string> node_decisions(store_conn::Conn& conn, std::string_view node_id) {
  // `d.seq` breaks ties, since nothing in the table forbids two links of a node from sharing a
  // position.
  auto st = conn.prepare(
      "SELECT d.event_type, d.created_at, d.data FROM node_decisions l\n"
      "  JOIN decisions d ON d.event_id = l.event_id\n"
      "  WHERE l.node_id = ?1 ORDER BY l.seq, d.seq");
  if (!st) return Err(sql_text(st.error()));
  st->bind(1, node_id);
  std::vector<json_text::Json> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return Err(sql_text(more.error()));
    if (!*more) break;
    std::string error;
    auto data = json_text::parse(st->col_text(2), &error);
    if (!data) return Err(error);
    if (!data->is_object()) return Err(std::string("decision data is not an object"));
    rows.push_back(decision_row(std::move(*data), st->col_text(1), st->col_text(0)));
  }
  return rows;
}

}  // namespace jiv::backlog::decisions
