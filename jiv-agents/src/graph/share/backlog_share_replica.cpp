// The replica side of backlog sharing: the share connection, catching up with
// the primary's change log, and repair after the primary rejected a batch.
#include <sqlite3.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "graph/db/graph_meta.h"
#include "graph/share/backlog_share_internal.h"
#include "graph/share/backlog_share_sync.h"

namespace jiv::backlog_share {

using backlog::DbError;
using store_conn::Conn;
namespace fs = std::filesystem;

namespace {

DbError table_error(std::string_view table, const store_conn::SqlError& e) {
  return DbError::failure(fmt::format("{}: {}", table, e.message()));
}

// Runs one statement with the values bound as ?1 ... in order.
Result<void, store_conn::SqlError> run_bound(Conn& conn, const std::string& sql, const std::vector<SqlValue>& values) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare(sql));
  for (size_t i = 0; i < values.size(); ++i) values[i].bind_to(st, static_cast<int>(i + 1));
  return st.run();
}

// Rolls back a transaction a failure left open; its own failure is ignored.
void roll_back_open(Conn& conn) {
  if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
}

struct Page {
  std::vector<std::pair<int64_t, std::vector<Change>>> rows;
};

Result<Page, DbError> read_page(const Remote& remote, int64_t cursor) {
  auto reply = remote.execute("SELECT seq, ops FROM backlog_changes WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                              {SqlValue::integer(cursor), SqlValue::integer(kPage)});
  if (!reply) return Err(DbError::failure(reply.error().text));
  Page page;
  for (const auto& row : reply->rows) {
    const int64_t* seq = row.empty() ? nullptr : row[0].as_integer();
    if (!seq) return Err(DbError::failure("change row without a seq"));
    std::string ops = "[]";
    if (row.size() > 1)
      if (const std::string* t = row[1].as_text()) ops = *t;
    std::string error;
    auto parsed = json_text::parse(ops, &error);
    if (!parsed) return Err(DbError::failure(error));
    JIV_ASSIGN_OR_RETURN(std::vector<Change> changes, decode_batch(*parsed));
    page.rows.emplace_back(*seq, std::move(changes));
  }
  return page;
}

bool is_shared_table(std::string_view table) { return rank(table) < 19; }

// Applies one change as catch-up replays it; true when it was not skipped.
Result<bool, DbError> replay(Conn& conn, const Change& c) {
  switch (c.op) {
    case ChangeOp::Insert:
    case ChangeOp::Update: {
      JIV_ASSIGN_OR_RETURN(bool stands, row_exists(conn, c, c.new_values));
      if (stands) return false;
      if (c.op == ChangeOp::Update) {
        // Moves the row while it still holds the old image (also when its key
        // changed); the replace below lands the new image whatever holds its key.
        auto [sql, params] = conditional(c);
        if (auto ok = run_bound(conn, sql, params); !ok) return Err(table_error(c.table, ok.error()));
      }
      if (auto ok = run_bound(conn, replace_sql(c.table, c.columns), c.new_values); !ok)
        return Err(table_error(c.table, ok.error()));
      return true;
    }
    case ChangeOp::Delete: {
      JIV_ASSIGN_OR_RETURN(bool stands, row_exists(conn, c, c.old_values));
      if (!stands) return false;
      auto [sql, params] = conditional(c);
      if (auto ok = run_bound(conn, sql, params); !ok) return Err(table_error(c.table, ok.error()));
      return true;
    }
  }
  return false;
}

Result<uint64_t, DbError> apply_page(Conn& conn, const Page& page) {
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return Err(DbError(b.error()));
  bool nodes_touched = false;
  uint64_t applied = 0;
  for (const auto& [seq, changes] : page.rows)
    for (const auto& c : changes) {
      if (!is_shared_table(c.table))
        return Err(DbError::failure(fmt::format("the change log names a local table {}", c.table)));
      JIV_ASSIGN_OR_RETURN(bool done, replay(conn, c));
      if (!done) continue;
      ++applied;
      if (c.table == "nodes") nodes_touched = true;
    }
  std::string last = std::to_string(page.rows.back().first);
  JIV_TRY(backlog::stamp_meta(conn, "backlog_share_cursor", last));
  if (nodes_touched) JIV_TRY(rebuild_search(conn));
  JIV_TRY(stamp_fresh(conn, last));
  if (auto ok = conn.exec("COMMIT"); !ok) return Err(DbError(ok.error()));
  return applied;
}

// One row a refused batch touched: the table, the change's columns, and the
// key columns with their values, compared as one text.
struct RowKey {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> key_columns;
  std::vector<SqlValue> key_values;

  std::string text() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    j.push_back(table);
    j.push_back(columns);
    j.push_back(key_columns);
    nlohmann::ordered_json v = nlohmann::ordered_json::array();
    for (const auto& x : key_values) v.push_back(x.to_hrana());
    j.push_back(std::move(v));
    return json_text::compact_dumps(j, false);
  }
};

Result<std::vector<RowKey>, DbError> row_keys(Conn& conn, const std::vector<Change>& changes) {
  std::vector<RowKey> out;
  std::set<std::string> seen;
  for (const auto& c : changes) {
    JIV_ASSIGN_OR_RETURN(auto info, column_info(conn, c.table));
    RowIdentity id = row_identity(c, info);
    for (const auto* key : {&id.old_key, &id.new_key}) {
      if (key->empty()) continue;
      RowKey k{c.table, c.columns, id.key_columns, *key};
      if (seen.insert(k.text()).second) out.push_back(std::move(k));
    }
  }
  return out;
}

// The rows that local writes queued after the refused batch touch: the
// primary never saw those writes, so repair leaves their rows as they stand
// and the writes go out with a later batch.
Result<std::set<std::string>, DbError> rows_written_after(Conn& conn, int64_t last_id) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st,
                         conn.prepare("SELECT id, change FROM backlog_outbox WHERE id > ?1 ORDER BY id"));
    st.bind(1, last_id);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      rows.emplace_back(st.col_int(0), st.col_text(1));
    }
  }
  JIV_ASSIGN_OR_RETURN(std::vector<Change> later, decode_outbox(rows));
  JIV_ASSIGN_OR_RETURN(std::vector<RowKey> keys, row_keys(conn, later));
  std::set<std::string> out;
  for (const auto& k : keys) out.insert(k.text());
  return out;
}

Result<void, DbError> repair_locally(Conn& conn, const std::vector<RowKey>& keys,
                                     const std::vector<std::vector<store_remote::Row>>& fetched, int64_t last_id) {
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return Err(DbError(b.error()));
  JIV_ASSIGN_OR_RETURN(std::set<std::string> kept, rows_written_after(conn, last_id));
  bool nodes_touched = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    const RowKey& k = keys[i];
    if (kept.count(k.text())) continue;
    std::string del = fmt::format("DELETE FROM {} WHERE {}", ident(k.table), match_all(k.key_columns, 1));
    if (auto ok = run_bound(conn, del, k.key_values); !ok) return Err(table_error(k.table, ok.error()));
    for (const auto& row : fetched[i])
      if (auto ok = run_bound(conn, replace_sql(k.table, k.columns), row); !ok)
        return Err(table_error(k.table, ok.error()));
    if (k.table == "nodes") nodes_touched = true;
  }
  if (auto ok = conn.exec(fmt::format("DELETE FROM backlog_outbox WHERE id <= {};\n             DELETE FROM graph_meta "
                                      "WHERE key = '{}';",
                                      last_id, "backlog_share_sending"));
      !ok)
    return Err(DbError(ok.error()));
  if (nodes_touched) JIV_TRY(rebuild_search(conn));
  JIV_TRY(stamp_fresh(conn, "repair"));
  if (auto ok = conn.exec("COMMIT"); !ok) return Err(DbError(ok.error()));
  return {};
}

}  // namespace

nlohmann::ordered_json Receipt::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["shared"] = shared;
  o["snapshot"] = snapshot;
  o["applied"] = applied;
  o["cursor"] = cursor;
  return o;
}

Result<Conn, DbError> replica(const StoreAccess& store, const fs::path& graph_path) {
  fs::path db = backlog::database_path(graph_path);
  std::error_code ec;
  if (!fs::exists(db, ec)) {
    // Created and prepared by the ordinary open, then closed again.
    JIV_TRY(store.set_up(graph_path));
  }
  auto conn = store_conn::open_write(db);
  if (!conn) return Err(DbError::failure(conn.error().message()));
  JIV_TRY(register_writer(*conn));
  // Rows from the primary land exactly as given: no capture (they must not be
  // sent back), no guard, and none of the tables' own triggers, which is why
  // the share steps rebuild the search index themselves.
  if (sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK)
    return Err(DbError(conn->last_error()));
  JIV_TRY(conn->exec(std::string("PRAGMA foreign_keys=OFF;\n") + std::string(outbox_ddl())));
  return std::move(*conn);
}

Result<bool, DbError> row_exists(Conn& conn, const Change& change, const std::vector<SqlValue>& values) {
  std::string sql = fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1", ident(change.table), match_all(change.columns, 1));
  auto st = conn.prepare(sql);
  if (!st) return Err(table_error(change.table, st.error()));
  for (size_t i = 0; i < values.size(); ++i) values[i].bind_to(*st, static_cast<int>(i + 1));
  auto row = st->step();
  if (!row) return Err(table_error(change.table, row.error()));
  return *row;
}

Result<void, DbError> stamp_fresh(Conn& conn, std::string_view name) {
  return backlog::stamp_version(conn, fmt::format("sqlite:share-{}-{}", name, now_ms()));
}

bool landed_before(std::string_view error) {
  return error.find("UNIQUE constraint failed: backlog_changes.batch") != std::string_view::npos;
}

Result<void, DbError> rebuild_search(Conn& conn) {
  // The index is made by the graph's own set-up; a database without it has
  // nothing to rebuild.
  JIV_ASSIGN_OR_RETURN(std::optional<int64_t> has,
                       conn.query_int("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'nodes_fts')"));
  if (has.value_or(0) == 0) return {};
  JIV_TRY(conn.exec("INSERT INTO nodes_fts(nodes_fts) VALUES('rebuild')"));
  return {};
}

Result<Receipt, DbError> catch_up(const Remote& remote, Conn& conn, int64_t cursor) {
  Receipt out;
  out.shared = true;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(Page page, read_page(remote, cursor));
    if (page.rows.empty()) break;
    auto applied = apply_page(conn, page);
    if (!applied) {
      roll_back_open(conn);
      return Err(applied.error());
    }
    out.applied += *applied;
    cursor = page.rows.back().first;
  }
  out.cursor = cursor;
  return out;
}

Result<void, DbError> repair(const Remote& remote, Conn& conn, const std::vector<Change>& refused, int64_t last_id) {
  JIV_ASSIGN_OR_RETURN(std::vector<RowKey> keys, row_keys(conn, refused));
  std::vector<std::vector<store_remote::Row>> fetched;
  fetched.reserve(keys.size());
  for (const auto& k : keys) {
    auto reply = remote.execute(
        fmt::format("SELECT {} FROM {} WHERE {}", quoted(k.columns), ident(k.table), match_all(k.key_columns, 1)),
        k.key_values);
    if (!reply) return Err(DbError::failure(reply.error().text));
    fetched.push_back(std::move(reply->rows));
  }
  auto ok = repair_locally(conn, keys, fetched, last_id);
  if (!ok) roll_back_open(conn);
  return ok;
}

}  // namespace jiv::backlog_share
