/*
 * Turns a filter record into one SQL statement over the events table and reads the answer back as
 * typed rows. The builder writes placeholders and collects their values in the same order, the
 * binder pairs the two by position, and the decoder reads columns by the positions the builder
 * laid out. A change to the column list therefore has to be made in the builder, the row check and
 * the decoder together.
 */
#include "journal/event_store/query.h"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "journal/event_store/coverage.h"

namespace jiv::event_store {

namespace fs = std::filesystem;
using store_conn::Stmt;

EventQuery EventQuery::of_types(std::vector<std::string> types) {
  EventQuery q;
  // Lines kept as "corrupt json" or "no type" carry the empty type; a reader
  // asking for some types still sees them, as it did reading the raw journal.
  if (!types.empty()) types.emplace_back();
  // An empty list stays empty and so adds no type clause; had the empty type been added to it, the
  // query would match only lines stored without a type.
  q.types = std::move(types);
  q.include_rejected = true;
  return q;
}

// Works in both directions: agent_role_vacated gives role then team, and agent_team_vacated gives
// team then role. Other types pass through once each, in first-seen order.
std::vector<std::string> query_types_with_aliases(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  // The team words replaced the role words; both names stay one type.
  for (const auto& t : types) {
    add(t);
    if (t == "agent_role_vacated") add("agent_team_vacated");
    if (t == "agent_team_vacated" || t == "agent_role_vacated") add("agent_role_vacated");
  }
  return out;
}

BuiltSql EventQuery::build_sql(bool recovery_history) const {
  std::vector<std::string> clauses;
  std::vector<SqlParam> params;
  if (!types.empty()) {
    auto expanded = query_types_with_aliases(types);
    // The unary plus keeps SQLite from using an index on type, which leaves the seq range to drive
    // the search. It needs after_seq as well, since without that bound there is no short range to
    // walk.
    std::string in = recent_rows && after_seq ? "+type IN (" : "type IN (";
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      in += i ? ", ?" : "?";
      params.emplace_back(expanded[i]);
    }
    clauses.push_back(in + ")");
  }
  // Clause and value are added together, or neither is, which keeps the n-th "?" matched to the
  // n-th parameter.
  auto add_int = [&](const std::optional<std::int64_t>& v, const char* clause) {
    if (!v) return;
    clauses.emplace_back(clause);
    params.emplace_back(*v);
  };
  auto add_text = [&](const std::optional<std::string>& v, const char* clause) {
    if (!v) return;
    clauses.emplace_back(clause);
    params.emplace_back(*v);
  };
  add_int(since_ms, "ts_ms >= ?");
  add_int(until_ms, "ts_ms <= ?");
  // Exclusive, unlike the other bounds, so a reader can pass the last seq it saw without getting
  // that row again.
  add_int(after_seq, "seq > ?");
  add_int(up_to_seq, "seq <= ?");
  add_text(scope, "(scope = ? OR scope IS NULL)");
  add_text(session_id, "session_id = ?");
  add_text(node_id, "node_id = ?");
  add_int(pr_number, "pr_number = ?");
  add_text(head_sha, "head_sha = ?");
  add_text(repo, "repo = ?");
  add_text(source, "source = ?");
  if (!include_rejected) clauses.emplace_back("reject_reason IS NULL");

  std::string where;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    where += i ? " AND " : " WHERE ";
    where += clauses[i];
  }
  // Both forms yield eleven columns in the same order, so the decoder need not know whether the
  // recovery table exists.
  std::string columns = "seq, event_id, ts_ms, type, source, scope, retention_class, reject_reason, line, ";
  columns += recovery_history ? "EXISTS(SELECT 1 FROM recovery_history h WHERE h.event_id = events.event_id), "
                                "(SELECT batch FROM recovery_history h WHERE h.event_id = events.event_id)"
                              : "0, NULL";
  // Filters on an indexed column go in an inner selection of seq alone, so
  // SQLite picks the index for them and reads whole rows only for the matches.
  const bool indexed = !types.empty() || scope || session_id || node_id || pr_number || head_sha;
  BuiltSql out;
  const char* order = newest_first ? " ORDER BY seq DESC" : " ORDER BY seq";
  if (indexed) {
    // The limit belongs inside, with its own ordering, so that it picks the right seqs. With
    // matches 4, 7 and 9, newest_first and a limit of 2, the inner selection keeps 9 and 7. The
    // outer ORDER BY is still needed, because IN carries no order.
    std::string lim = limit ? fmt::format("{} LIMIT {}", order, *limit) : "";
    out.sql = "SELECT " + columns + " FROM events WHERE seq IN (SELECT seq FROM events" + where + lim + ")" + order;
  } else {
    std::string lim = limit ? fmt::format(" LIMIT {}", *limit) : "";
    out.sql = "SELECT " + columns + " FROM events" + where + order + lim;
  }
  out.params = std::move(params);
  return out;
}

void bind_params(Stmt& st, const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers its parameters from 1.
    int at = static_cast<int>(i + 1);
    std::visit([&](const auto& v) { st.bind(at, v); }, params[i]);
  }
}

Result<void, StoreError> check_event_row(const Stmt& st) {
  // Each column must hold the kind its field takes; SQLite would otherwise
  // convert silently (a text seq read as 0), so a damaged row is reported.
  auto want = [&](int c, int kind, bool nullable) -> Result<void, StoreError> {
    int t = st.type(c);
    if (t == kind || (nullable && t == SQLITE_NULL)) return {};
    return Err(StoreError{st.invalid_column_type(c)});
  };
  JIV_TRY(want(0, SQLITE_INTEGER, false));
  JIV_TRY(want(1, SQLITE_TEXT, false));
  JIV_TRY(want(2, SQLITE_INTEGER, false));
  JIV_TRY(want(3, SQLITE_TEXT, false));
  JIV_TRY(want(4, SQLITE_TEXT, false));
  JIV_TRY(want(5, SQLITE_TEXT, true));
  JIV_TRY(want(6, SQLITE_TEXT, false));
  JIV_TRY(want(7, SQLITE_TEXT, true));
  JIV_TRY(want(8, SQLITE_TEXT, false));
  JIV_TRY(want(9, SQLITE_INTEGER, false));
  // EXISTS gives 0 or 1 and the other form a literal 0, so this column has no reason to be NULL,
  // while the batch after it may be.
  JIV_TRY(want(10, SQLITE_TEXT, true));
  return {};
}

Result<EventRow, StoreError> decode_event_row(const Stmt& st) {
  // Checked before any value is read: once SQLite has converted a column, the type it reports for
  // it is no longer defined.
  JIV_TRY(check_event_row(st));
  EventRow r;
  r.seq = st.col_int(0);
  r.event_id = st.col_text(1);
  r.ts_ms = st.col_int(2);
  r.type = st.col_text(3);
  r.source = st.col_text(4);
  if (!st.is_null(5)) r.scope = st.col_text(5);
  r.retention_class = st.col_text(6);
  if (!st.is_null(7)) r.reject_reason = st.col_text(7);
  r.line = st.col_text(8);
  r.history_only = st.col_int(9) != 0;
  if (!st.is_null(10)) r.recovery_batch = st.col_text(10);
  return r;
}

// Collects every match in memory. An error at any row ends the read and returns no rows, so a
// caller cannot mistake a partial answer for a full one.
Result<std::vector<EventRow>, StoreError> query_events(const fs::path& journal, const EventQuery& q, ThenWrite then) {
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(journal));
  JIV_ASSIGN_OR_RETURN(auto c, open_read(store, then));
  // Asked first because a statement naming a table the store lacks would fail to prepare.
  auto history = has_recovery_history(c);
  if (!history) return Err(StoreError{history.error().message()});
  BuiltSql built = q.build_sql(*history);
  auto st = c.prepare(built.sql);
  if (!st) return Err(StoreError{built.sql + ": " + st.error().message()});
  bind_params(*st, built.params);
  std::vector<EventRow> rows;
  while (true) {
    auto more = st->step();
    // The busy flag is passed on, so the caller can tell a locked store from other failures.
    if (!more) return Err(StoreError{more.error().message(), more.error().busy()});
    if (!*more) break;
    JIV_ASSIGN_OR_RETURN(auto row, decode_event_row(*st));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace jiv::event_store
