/*
 * Maps session records to table rows and back, moves the legacy table over, and closes open
 * entries in raw JSON rows held in memory. Statement text, parameter numbers and column positions
 * depend on each other: the writer binds in the order of the upsert and the reader takes columns
 * by position, so a new column has to be added to all of them together. The legacy copy needs an
 * empty target, since it compares the row counts of whole tables at the end.
 */
#include "graph/tables/sessions.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::sessions {

using namespace table_util;
using model::SessionRecord;

namespace {

const char* const kSelect =
    "SELECT phase, harness, session_id, started_at, ended_at, ended_by, effort, observed_model, merge_grant, extras "
    "FROM sessions WHERE node_id = ?1 ORDER BY seq";
// `node_id` comes last, so the first ten columns match the single-node select and one row reader
// serves both.
const char* const kSelectMany =
    "SELECT phase, harness, session_id, started_at, ended_at, ended_by, effort, observed_model, merge_grant, extras, "
    "node_id FROM sessions WHERE node_id IN ({0}) ORDER BY node_id, seq";
// The closing WHERE turns an upsert of equal values into no write, so `updated_at` moves only on a
// real change. IS NOT also compares NULLs; with `<>`, a change from NULL to a value could be
// missed.
const char* const kUpsert =
    "INSERT INTO sessions (node_id, seq, phase, harness, session_id, started_at, ended_at, ended_by, effort, "
    "observed_model, merge_grant, extras) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(node_id, seq) DO UPDATE SET phase = excluded.phase, harness = excluded.harness, "
    "session_id = excluded.session_id, started_at = excluded.started_at, ended_at = excluded.ended_at, "
    "ended_by = excluded.ended_by, effort = excluded.effort, observed_model = excluded.observed_model, "
    "merge_grant = excluded.merge_grant, extras = excluded.extras, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE (sessions.phase, sessions.harness, sessions.session_id, sessions.started_at, sessions.ended_at, "
    "sessions.ended_by, sessions.effort, sessions.observed_model, sessions.merge_grant, sessions.extras) "
    "IS NOT (excluded.phase, excluded.harness, excluded.session_id, excluded.started_at, excluded.ended_at, "
    "excluded.ended_by, excluded.effort, excluded.observed_model, excluded.merge_grant, excluded.extras)";
// After `seq`, the columns follow parameters 3 to 12 of the upsert in order: column 1 pairs with
// ?3 and column 10 with ?12.
const char* const kStored =
    "SELECT seq, phase, harness, session_id, started_at, ended_at, ended_by, effort, observed_model, merge_grant, "
    "extras FROM sessions WHERE node_id = ?1";
// With ?2 = 3, rows 0 to 2 stay and the tail left by a longer earlier list goes.
const char* const kTrim = "DELETE FROM sessions WHERE node_id = ?1 AND seq >= ?2";

// Absent becomes SQL NULL, while a present JSON null is stored as text, which keeps the two apart.
std::optional<std::string> json_col(const std::optional<model::Json>& v) {
  if (!v) return std::nullopt;
  return json_text(*v);
}

std::optional<model::Json> parse_col(const model::OptText& t) {
  if (!t) return std::nullopt;
  auto v = json_text::parse(*t);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Legacy times may be plain text or a JSON string. A time stored with JSON quotes loses them, one
// without quotes is not valid JSON and passes as it is, and JSON of another type, such as `5`,
// gives NULL.
std::string unwrap(std::string_view col) {
  return fmt::format(
      "CASE WHEN {0} IS NULL THEN NULL WHEN json_valid({0}) THEN CASE WHEN json_type({0}) = 'text' THEN "
      "json_extract({0}, '$') END ELSE {0} END",
      col);
}

// Gives NULL for an unusable time, so that a COALESCE around it moves on to the next candidate.
std::string valid(std::string_view x) {
  return fmt::format("CASE WHEN {0} THEN {1} END", schema_v4::valid_stamp_expr(x), x);
}

// Puts the raw legacy column into the extras under its own name when its time cannot be used:
// `yesterday` in `at` becomes a string member `at`, while valid JSON goes in as JSON and is not
// quoted again. A NULL or valid time leaves `base` as it is.
std::string keep(std::string_view col, std::string_view x, std::string_view base) {
  return fmt::format(
      "CASE WHEN s.{0} IS NOT NULL AND NOT COALESCE({1}, 0) THEN json_set({2}, '$.{0}', CASE WHEN "
      "json_valid(s.{0}) THEN json(s.{0}) ELSE s.{0} END) ELSE {2} END",
      col, schema_v4::valid_stamp_expr(x), base);
}

}  // namespace

std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS sessions (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL,\n"
         "  phase TEXT NOT NULL,\n"
         "  harness TEXT NOT NULL REFERENCES harnesses(id),\n"
         "  session_id TEXT NOT NULL REFERENCES agent_sessions(id),\n"
         "  started_at TEXT,\n"
         "  ended_at TEXT,\n"
         "  ended_by TEXT,\n"
         "  effort TEXT,\n"
         "  observed_model TEXT,\n"
         "  merge_grant TEXT,\n"
         "  extras TEXT NOT NULL DEFAULT '{}'" +
         schema_v4::stamps("sessions") + ",\n  " + schema_v4::iso_check("sessions", "started_at") + ",\n  " +
         schema_v4::iso_check("sessions", "ended_at") +
         ",\n  PRIMARY KEY (node_id, seq)\n);\n"
         "CREATE INDEX IF NOT EXISTS sessions_by_session ON sessions(session_id, harness);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  JIV_TRY(conn.exec("UPDATE sessions SET phase = 'execute' WHERE phase = 'do'"));
  return {};
}

bool representable(const std::vector<SessionRecord>& records) {
  for (const auto& r : records)
    if (r.harness.empty() || r.session_id.empty()) return false;
  return true;
}

Result<void, TableError> save(Conn& conn, std::string_view node_id, const std::vector<SessionRecord>& records) {
  static const std::vector<SessionRecord> none;
  // Passing the empty list lets the trim delete the rows of an earlier, representable list.
  return save_list<SessionRecord>(conn, kUpsert, kTrim, kStored, node_id, representable(records) ? records : none,
                                  [](Cells& st, const SessionRecord& s) {
                                    st.bind(3, s.phase).bind(4, s.harness).bind(5, s.session_id);
                                    st.bind(6, s.started_at).bind(7, s.ended_at).bind(8, s.ended_by);
                                    st.bind(9, json_col(s.effort)).bind(10, json_col(s.observed_model));
                                    st.bind(11, json_col(s.merge_grant)).bind(12, json_text(s.extras));
                                  });
}

Result<SessionRecord, TableError> record_from_row(const Stmt& st) {
  SessionRecord s;
  // The reads follow the select: required text in columns 0 to 2, optional text in 3 to 5, JSON in
  // 6 to 8, extras in 9. A wrong column type fails the load, but unreadable JSON only reads as
  // absent, or as empty extras.
  std::string* req[] = {&s.phase, &s.harness, &s.session_id};
  for (int i = 0; i < 3; ++i) {
    JIV_ASSIGN_OR_RETURN(*req[i], req_text(st, i));
  }
  model::OptText* opt[] = {&s.started_at, &s.ended_at, &s.ended_by};
  for (int i = 0; i < 3; ++i) {
    JIV_ASSIGN_OR_RETURN(*opt[i], opt_text(st, 3 + i));
  }
  std::optional<model::Json>* vals[] = {&s.effort, &s.observed_model, &s.merge_grant};
  for (int i = 0; i < 3; ++i) {
    JIV_ASSIGN_OR_RETURN(OptText t, opt_text(st, 6 + i));
    *vals[i] = parse_col(t);
  }
  JIV_ASSIGN_OR_RETURN(std::string extras, req_text(st, 9));
  s.extras = parse_extras(extras);
  return s;
}

Result<std::vector<SessionRecord>, TableError> load(Conn& conn, std::string_view node_id) {
  return load_rows<SessionRecord>(conn, kSelect, node_id, record_from_row);
}

Result<std::map<std::string, std::vector<SessionRecord>>, TableError> load_many(Conn& conn,
                                                                                const std::vector<std::string>& ids) {
  // 10 is the position of `node_id`, right after the ten record columns.
  return load_many_rows<SessionRecord>(conn, kSelectMany, ids, 10, record_from_row);
}

Result<std::map<std::string, std::vector<SessionRecord>>, TableError> load_every(Conn& conn) {
  return load_all_rows<SessionRecord>(conn, kSelectMany, 10, record_from_row);
}

Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  return run_with_id(conn, "DELETE FROM sessions WHERE node_id = ?1", node_id);
}

Result<std::int64_t, TableError> count(Conn& conn, std::string_view sql) {
  // Compiled first only to count its parameters: SQLite treats an unbound one as NULL, which could
  // give a wrong count without an error. The length is passed because a string_view need not end
  // in a zero byte.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return Err(TableError(conn.last_error()));
  int params = sqlite3_bind_parameter_count(raw);
  sqlite3_finalize(raw);
  if (params != 0)
    return Err(
        TableError::refused(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", params)));
  JIV_ASSIGN_OR_RETURN(Stmt st, conn.prepare(sql));
  JIV_ASSIGN_OR_RETURN(bool more, st.step());
  if (!more) return Err(TableError::refused("Query returned no rows"));
  return st.col_int(0);
}

Result<std::pair<std::int64_t, std::int64_t>, TableError> copy_from_v3(Conn& conn) {
  JIV_ASSIGN_OR_RETURN(std::int64_t rows_in, count(conn, "SELECT COUNT(*) FROM sessions_v3"));
  // Uses the same fallbacks as the insert below, so it counts exactly the rows whose NULL start
  // gets a time.
  JIV_ASSIGN_OR_RETURN(
      std::int64_t filled,
      count(conn, fmt::format("SELECT COUNT(*) FROM (SELECT started_at, {0} AS a, {1} AS c FROM sessions_v3) s "
                              "WHERE s.started_at IS NULL AND COALESCE({2}, {3}) IS NOT NULL",
                              unwrap("at"), unwrap("claimed_at"), valid("s.a"), valid("s.c"))));
  // Tests the raw column for presence but its unwrapped form for validity, as `keep` does. A row
  // with two unusable times counts once.
  JIV_ASSIGN_OR_RETURN(
      std::int64_t kept,
      count(conn, fmt::format("SELECT COUNT(*) FROM (SELECT at, claimed_at, {0} AS a, {1} AS c FROM sessions_v3) s "
                              "WHERE (s.at IS NOT NULL AND NOT COALESCE({2}, 0)) OR (s.claimed_at IS NOT NULL "
                              "AND NOT COALESCE({3}, 0))",
                              unwrap("at"), unwrap("claimed_at"), schema_v4::valid_stamp_expr("s.a"),
                              schema_v4::valid_stamp_expr("s.c"))));
  // Unlike `valid`, this accepts other zones: with no start, `at` = `2026-01-02T03:04:05+02:00`
  // gives the stamp `2026-01-02T01:04:05.000Z`, though that text cannot fill `started_at` and goes
  // to the extras. The current time comes last because the stamp columns are NOT NULL.
  std::string stamp =
      fmt::format("COALESCE({0}, {1}, {2}, {3})", schema_v4::iso_stamp_expr("s.started_at"),
                  schema_v4::iso_stamp_expr("s.a"), schema_v4::iso_stamp_expr("n.created_at"), schema_v4::now_expr());
  // The subquery names `rowid` because `*` leaves it out and the outer query needs it. The left
  // join keeps a session whose node has no legacy row, and the nested `keep` calls let both times
  // land in the same extras.
  std::string insert = fmt::format(
      "INSERT INTO sessions (rowid, node_id, seq, phase, harness, session_id, started_at, ended_at, ended_by, "
      "effort, observed_model, merge_grant, extras, created_at, updated_at) SELECT s.rowid, s.node_id, s.seq, "
      "s.phase, s.harness, s.session_id, COALESCE(s.started_at, {0}, {1}), s.ended_at, s.ended_by, s.effort, "
      "s.observed_model, s.merge_grant, {2}, {3}, {3} FROM (SELECT rowid, *, {4} AS a, {5} AS c FROM sessions_v3) s "
      "LEFT JOIN nodes_v3 n ON n.id = s.node_id;",
      valid("s.a"), valid("s.c"), keep("claimed_at", "s.c", keep("at", "s.a", "s.extras")), stamp, unwrap("at"),
      unwrap("claimed_at"));
  if (auto r = conn.exec(insert); !r) return Err(TableError(r.error()).within("schema v4 sessions copy"));
  JIV_ASSIGN_OR_RETURN(std::int64_t rows_out, count(conn, "SELECT COUNT(*) FROM sessions"));
  if (rows_out != rows_in)
    return Err(TableError::refused(fmt::format("{} rows in, {} rows out", rows_in, rows_out))
                   .within("schema v4 sessions copy"));
  return std::pair{filled, kept};
}

bool fill_open_window_raw(model::Json& row, std::string_view session_id, const std::optional<std::string>& phase,
                          const std::optional<std::string>& harness, std::string_view ended_at,
                          std::string_view ended_by) {
  if (!row.is_object()) return false;
  auto it = row.find("sessions");
  if (it == row.end() || !it->is_array()) return false;
  auto text_eq = [](const model::Json& o, const char* key, std::string_view want) {
    auto f = o.find(key);
    return f != o.end() && f->is_string() && f->get_ref<const std::string&>() == want;
  };
  bool changed = false;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    if (!text_eq(e, "session_id", session_id)) continue;
    auto end = e.find("ended_at");
    // Only a string closes an entry; a missing or null `ended_at` means it is still open. The loop
    // goes on after a match, since one session may have several open entries.
    if (end != e.end() && end->is_string()) continue;
    if (phase && !text_eq(e, "phase", *phase)) continue;
    if (harness && !text_eq(e, "harness", *harness)) continue;
    e["ended_at"] = std::string(ended_at);
    e["ended_by"] = std::string(ended_by);
    changed = true;
  }
  return changed;
}

}  // namespace jiv::backlog::sessions
