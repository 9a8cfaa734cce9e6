/*
 * Captures writes to the shared backlog tables as text rows in backlog_outbox, and builds the SQL
 * that applies such a change to a database. attach creates the outbox, reads the columns each
 * table has, sets the guard triggers, registers jiv_backlog_change and adds temporary triggers
 * that call it with the row's values. The guard triggers call jiv_backlog_writer, so a connection
 * must go through register_writer before it writes to a guarded table. Capture and replay both
 * depend on values standing in the order of the column list.
 */
#include "graph/share/backlog_share.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/db/graph_meta.h"
#include "graph/model/settings.h"

namespace jiv::backlog_share {

using backlog::DbError;

namespace {

// The value returned is of no use to the guard triggers; what counts is that the function exists
// on the connection. Without it, SQLite can't compile a write to a guarded table.
void writer_fn(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int64(ctx, 1); }

// Anything but valid UTF-8 text becomes an empty string, which change_fn then rejects as an
// unknown table or op.
std::string arg_text(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return {};
  // The text is fetched before its byte count because fetching can convert the value and change
  // the count. Using the count also keeps text after an embedded NUL.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  return text::valid_utf8(s) ? s : std::string();
}

// Keeps SQLite's storage class, so an integer 1, a real 1.0 and a text '1' stay distinct in the
// captured change.
SqlValue arg_value(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return SqlValue::integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return SqlValue::real(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return SqlValue::text(text::utf8_lossy(std::string_view(p ? p : "", sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      int n = sqlite3_value_bytes(v);
      // SQLite gives a null pointer for a zero-length blob; with n at 0 the range is empty and
      // nothing is read.
      return SqlValue::blob(SqlValue::Blob(p, p + n));
    }
    default:
      return SqlValue::null();
  }
}

// SQL function behind the capture triggers. Its arguments are the table, the op letter and then
// the row values: the new row for "i", the old row for "d", and the old row followed by the new
// one for "u". An error raised here fails the statement that fired the trigger, so a change that
// can't be captured isn't written either.
void change_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2) {
    sqlite3_result_error(ctx, "jiv_backlog_change: a table and an op are required", -1);
    return;
  }
  // Points to the copy made in attach, which SQLite holds for as long as the function is
  // registered.
  const auto* map = static_cast<const SharedColumns*>(sqlite3_user_data(ctx));
  std::string table = arg_text(argv[0]), op = arg_text(argv[1]);
  auto it = map->find(table);
  if (it == map->end() || (op != "i" && op != "u" && op != "d")) {
    std::string msg = fmt::format("jiv_backlog_change: unknown table {} or op {}", table, op);
    sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
    return;
  }
  const std::vector<std::string>& columns = it->second;
  std::vector<SqlValue> values;
  // The check at the top guarantees at least two arguments, so the subtraction can't go negative.
  values.reserve(static_cast<size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) values.push_back(arg_value(argv[i]));
  Change c;
  c.table = table;
  c.columns = columns;
  if (op == "i") {
    c.op = ChangeOp::Insert;
    c.new_values = std::move(values);
  } else if (op == "d") {
    c.op = ChangeOp::Delete;
    c.old_values = std::move(values);
  } else {
    // A split of any other count would leave an update without its new image,
    // which netting turns into a delete that every replica replays; the write
    // is refused instead of capturing a change that says something else.
    if (values.size() != 2 * columns.size()) {
      std::string msg = fmt::format("jiv_backlog_change: an update of {} carries {} values for its {} columns", table,
                                    values.size(), columns.size());
      sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
      return;
    }
    c.op = ChangeOp::Update;
    // For columns a and b, the values 1, 2, 1, 3 split into the old row (1, 2) and the new row (1,
    // 3).
    c.old_values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(columns.size()));
    c.new_values.assign(values.begin() + static_cast<std::ptrdiff_t>(columns.size()), values.end());
  }
  std::string out = change_text(c);
  // SQLITE_TRANSIENT makes SQLite take its own copy, as out is destroyed on return.
  sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Given to SQLite as the destructor of the column map; it runs when the function is replaced or
// the connection closes.
void drop_map(void* p) { delete static_cast<SharedColumns*>(p); }

// Table names reach statement text only from the fixed list of shared tables
// or from the database's own schema, yet a quote is still doubled so a name can
// never end the literal.
std::string literal_quoted(std::string_view s) {
  // Adds no outer quotes; the caller's statement supplies them. it's becomes it''s.
  std::string q;
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q;
}

}  // namespace

// Tables that a database lacks may stay in the list, since shared_columns skips them. The static
// vector lives until the program ends, so the reference stays valid.
const std::vector<std::string>& shared_tables() {
  static const std::vector<std::string> tables = {
      "harnesses",     "models",          "agent_sessions", "nodes",     "nodes_raw",
      "node_dispatch", "node_provenance", "supersessions",  "sessions",  "comments",
      "encounters",    "findings",        "pull_requests",  "relations", "relations_unresolved",
      "node_costs",    "decisions",       "node_decisions", "edges"};
  return tables;
}

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so ids keep rising in the order
// of capture even after the outbox is emptied.
std::string_view outbox_ddl() {
  return "CREATE TABLE IF NOT EXISTS main.backlog_outbox (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n  change TEXT NOT "
         "NULL\n);";
}

// SQL functions belong to one connection, so this has to be repeated for each connection that
// writes.
Result<void, DbError> register_writer(store_conn::Conn& conn) {
  int rc = sqlite3_create_function_v2(conn.raw(), "jiv_backlog_writer", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      writer_fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err(DbError(conn.last_error()));
  return {};
}

// Pairs each column name with its place in the primary key: 0 for a column outside the key,
// otherwise counted from 1. A table that doesn't exist gives an empty list, not an error.
Result<std::vector<std::pair<std::string, int64_t>>, DbError> column_info(store_conn::Conn& conn,
                                                                          std::string_view table) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare(fmt::format("SELECT name, pk FROM pragma_table_info('{}')",
                                                                     literal_quoted(table))));
  std::vector<std::pair<std::string, int64_t>> out;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    out.emplace_back(st.col_text(0), st.col_int(1));
  }
  return out;
}

Result<SharedColumns, DbError> shared_columns(store_conn::Conn& conn) {
  SharedColumns out;
  for (const auto& t : shared_tables()) {
    JIV_ASSIGN_OR_RETURN(auto info, column_info(conn, t));
    if (info.empty()) continue;
    std::vector<std::string> names;
    names.reserve(info.size());
    // Moves the names out of info, which isn't used again.
    for (auto& [name, pk] : info) names.push_back(std::move(name));
    out.emplace(t, std::move(names));
  }
  return out;
}

// Creates three permanent triggers per table, such as jiv_share_guard_nodes_i. They are part of
// the database file and so bind other connections too. BEFORE puts the call ahead of the row
// change, and IF NOT EXISTS lets this run again on a guarded database.
Result<void, DbError> guard(store_conn::Conn& conn, const SharedColumns& columns) {
  std::string batch;
  for (const auto& [table, cols] : columns)
    for (auto [tag, op] : {std::pair{"i", "INSERT"}, {"u", "UPDATE"}, {"d", "DELETE"}})
      batch += fmt::format(
          "CREATE TRIGGER IF NOT EXISTS main.jiv_share_guard_{}_{} BEFORE {} ON {} BEGIN SELECT {}(); "
          "END;\n",
          table, tag, op, ident(table), "jiv_backlog_writer");
  if (batch.empty()) return {};
  JIV_TRY(conn.exec(batch));
  return {};
}

// Finds the triggers by name in the schema and not through shared_tables, so it also removes
// guards on tables that are no longer in that list.
Result<void, DbError> unguard(store_conn::Conn& conn) {
  std::string batch;
  {
    // An underscore is a wildcard in LIKE; the escapes make it match only itself.
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                                           "name LIKE 'jiv\\_share\\_guard\\_%' ESCAPE '\\'"));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      batch += fmt::format("DROP TRIGGER IF EXISTS main.{};\n", ident(st.col_text(0)));
    }
  }  // finalized before the triggers are dropped
  if (batch.empty()) return {};
  JIV_TRY(conn.exec(batch));
  return {};
}

// Columns id and title with prefix NEW give NEW."id", NEW."title". The order must be that of the
// column map, because change_fn assigns values to columns by position.
std::string capture_args(const std::vector<std::string>& columns, std::string_view prefix) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}.{}", prefix, ident(columns[i]));
  }
  return out;
}

// The outbox and the function are in place before the capture triggers that use them are created.
// Each step returns its error at once, so a failure can leave the earlier steps done.
Result<void, DbError> attach(store_conn::Conn& conn) {
  JIV_TRY(conn.exec(outbox_ddl()));
  JIV_ASSIGN_OR_RETURN(SharedColumns columns, shared_columns(conn));
  JIV_TRY(guard(conn, columns));
  // Ownership passes to SQLite with the registration call, so this function must not delete the
  // copy on either path.
  auto* copy = new SharedColumns(columns);
  // SQLite calls drop_map on the copy when registration fails as well.
  int rc = sqlite3_create_function_v2(conn.raw(), "jiv_backlog_change", -1, SQLITE_UTF8, copy, change_fn, nullptr,
                                      nullptr, drop_map);
  if (rc != SQLITE_OK) return Err(DbError(conn.last_error()));
  std::string batch;
  for (const auto& [table, cols] : columns) {
    std::string news = capture_args(cols, "NEW"), olds = capture_args(cols, "OLD");
    std::string lit = literal_quoted(table);
    // An update passes the old values before the new ones, the order in which change_fn splits
    // them. The triggers are temporary: they capture writes made through this connection and
    // vanish when it closes, so each writing connection needs its own attach.
    for (auto [tag, op, args] :
         {std::tuple{"i", "INSERT", news}, {"u", "UPDATE", olds + ", " + news}, std::tuple{"d", "DELETE", olds}})
      batch += fmt::format(
          "CREATE TEMP TRIGGER IF NOT EXISTS jiv_share_{}_{} AFTER {} ON main.{} BEGIN INSERT INTO backlog_outbox "
          "(change) VALUES (jiv_backlog_change('{}', '{}', {})); END;\n",
          table, tag, op, ident(table), lit, tag, args);
  }
  if (!batch.empty()) JIV_TRY(conn.exec(batch));
  return {};
}

// Gives the remote only if sharing is on and graph_path leads to the same database as the
// configured graph. Any other graph gets an empty optional, so its changes aren't tied to the
// shared primary; a setting that can't be read is an error.
Result<std::optional<store_remote::Remote>, DbError> primary_for(const std::filesystem::path& graph_path) {
  using Out = std::optional<store_remote::Remote>;
  auto shared = store_remote::share_backlog();
  if (!shared) return Err(DbError::failure(shared.error().text));
  if (!*shared) return Out{};
  std::filesystem::path ours = backlog::database_path(backlog::settings::graph_path());
  std::filesystem::path mine = backlog::database_path(graph_path);
  // Compares the paths as text after removing "." and ".." parts; the file system isn't consulted,
  // so links aren't resolved.
  if (ours.lexically_normal() != mine.lexically_normal()) return Out{};
  return *shared;
}

// ---- statement builders ----

std::string ident(std::string_view name) {
  // Doubles inner quotes so that a name can't end the identifier early: a"b becomes "a""b".
  // Quoting also allows names that are SQL keywords.
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string quoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + ident(names[i]);
  return out;
}

// IS is used because it matches NULL with NULL, where = would reject the row. Names a and b with
// first at 3 give "a" IS ?3 AND "b" IS ?4.
std::string match_all(const std::vector<std::string>& names, int first) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}{} IS ?{}", i ? " AND " : "", ident(names[i]), first + static_cast<int>(i));
  return out;
}

std::string insert_sql(std::string_view table, const std::vector<std::string>& names) {
  std::string params;
  for (size_t i = 0; i < names.size(); ++i) params += fmt::format("{}?{}", i ? ", " : "", i + 1);
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", ident(table), quoted(names), params);
}

// Cuts the six letters of INSERT from the plain statement and puts INSERT OR REPLACE in front, so
// the parameters are numbered as in insert_sql.
std::string replace_sql(std::string_view table, const std::vector<std::string>& names) {
  return "INSERT OR REPLACE" + insert_sql(table, names).substr(6);
}

// Builds the statement that applies a change only where the row still looks as it did at capture.
// Updates and deletes compare every old column, so a row that has since changed matches nothing
// and is left alone. An insert has no condition; a key already present is a constraint error.
std::pair<std::string, std::vector<SqlValue>> conditional(const Change& change) {
  const auto& cols = change.columns;
  switch (change.op) {
    case ChangeOp::Insert:
      return {insert_sql(change.table, cols), change.new_values};
    case ChangeOp::Update: {
      std::string set;
      for (size_t i = 0; i < cols.size(); ++i) set += fmt::format("{}{} = ?{}", i ? ", " : "", ident(cols[i]), i + 1);
      std::vector<SqlValue> params = change.new_values;
      // The new values go first to fit the numbering: with two columns, SET uses ?1 and ?2 and the
      // condition uses ?3 and ?4.
      params.insert(params.end(), change.old_values.begin(), change.old_values.end());
      return {fmt::format("UPDATE {} SET {} WHERE {}", ident(change.table), set,
                          match_all(cols, static_cast<int>(cols.size()) + 1)),
              std::move(params)};
    }
    case ChangeOp::Delete:
      return {fmt::format("DELETE FROM {} WHERE {}", ident(change.table), match_all(cols, 1)), change.old_values};
  }
  return {};
}

// Names the row a change touches by its primary key. The key columns are looked up by name in
// info, because their positions in the change can differ from those in the table.
RowIdentity row_identity(const Change& change, const std::vector<std::pair<std::string, int64_t>>& info) {
  std::vector<std::pair<size_t, int64_t>> keyed;
  for (size_t i = 0; i < change.columns.size(); ++i)
    for (const auto& [name, pk] : info)
      if (name == change.columns[i]) {
        if (pk > 0) keyed.emplace_back(i, pk);
        break;
      }
  // Sorts by place in the key, not by column position. If b at position 0 is second in the key and
  // a at position 1 is first, the result is a, b.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<size_t> positions;
  for (const auto& k : keyed) positions.push_back(k.first);
  // Without a primary key, the whole row serves as its identity.
  if (positions.empty())
    for (size_t i = 0; i < change.columns.size(); ++i) positions.push_back(i);
  RowIdentity out;
  // Key values are taken by position; an image shorter than the columns (which
  // capture never makes) gives NULL there, so it still names one row.
  auto take = [&](const std::vector<SqlValue>& image) {
    std::vector<SqlValue> key;
    for (size_t p : positions) key.push_back(p < image.size() ? image[p] : SqlValue::null());
    return key;
  };
  for (size_t p : positions) out.key_columns.push_back(change.columns[p]);
  // An insert has no old image and a delete no new one, so that key stays unset; an update gets
  // both, which differ if it changed the key.
  if (!change.old_values.empty()) out.old_key = take(change.old_values);
  if (!change.new_values.empty()) out.new_key = take(change.new_values);
  return out;
}

// Reads the row the statement currently stands on, so st must have been stepped to a row and have
// at least this many columns.
std::vector<SqlValue> row_values(const store_conn::Stmt& st, int columns) {
  std::vector<SqlValue> out;
  out.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) out.push_back(SqlValue::from(st, i));
  return out;
}

}  // namespace jiv::backlog_share
