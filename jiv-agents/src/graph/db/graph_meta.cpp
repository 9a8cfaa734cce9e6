/*
 * Maps the names a graph file goes by to one anchor, reads and upserts text values in graph_meta,
 * and decides from two stored generations whether an open must run the set-up. Fixed-key stamps
 * and lookups run through statements kept on the connection, each rewound when its call ends. No
 * transaction is opened here, so stamps that belong together need one held by the caller.
 */
#include "graph/db/graph_meta.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/db/schema_v4_migrate.h"
#include "graph/tables/decisions.h"
#include "graph/tables/entities.h"
#include "graph/tables/nodes.h"
#include "graph/tables/relations.h"
#include "graph/tables/schema_v4.h"
#include "home/state_layout/migration_fence.h"
#include "home/state_layout/state_layout.h"

namespace jiv::backlog::db {

namespace fs = std::filesystem;
using store_conn::Conn;

namespace {

fs::path with_extension(fs::path p, const char* ext) { return p.replace_extension(ext); }

// The key is pasted into the SQL as a literal, so it must be a constant without quotes; only the
// value is bound.
std::string upsert_sql(std::string_view key) {
  return fmt::format(
      "INSERT INTO graph_meta(key, value) VALUES('{}', ?1)\n             ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      key);
}

}  // namespace

// ---- location and metadata -------------------------------------------------

fs::path anchor_path(const fs::path& graph_path) {
  std::string name = graph_path.filename().string();
  if (name.empty() || !text::valid_utf8(name)) return with_extension(graph_path, "json");
  std::string legacy;
  if (name == "graph.db" || name == "graph.json")
    legacy = "graph.json";
  else if (name == "graph-archive.db" || name == "graph-archive.json")
    legacy = "graph-archive.json";
  else
    return with_extension(graph_path, "json");
  // A bare "graph.db" names no directory to serve as root, so it just becomes "graph.json".
  if (!graph_path.has_parent_path()) return with_extension(graph_path, "json");
  fs::path root = graph_path.parent_path();
  // One "db" level is dropped, so "/s/db/graph.db" and "/s/graph.json" both resolve from "/s". A
  // relative "db/graph.db" has nothing above "db" and only changes its extension.
  if (root.filename() == "db") {
    if (!root.has_parent_path()) return with_extension(graph_path, "json");
    root = root.parent_path();
  }
  return state_layout::place(root, legacy);
}

fs::path database_path(const fs::path& graph_path) { return with_extension(anchor_path(graph_path), "db"); }

fs::path state_root_of(const fs::path& graph_path) {
  fs::path dir = graph_path.has_parent_path() ? graph_path.parent_path() : graph_path;
  if (dir.filename() == "db" && dir.has_parent_path()) return dir.parent_path();
  return dir;
}

std::string graph_meta_ddl() {
  // IF NOT EXISTS leaves an existing table as it is, so a changed column list does not reach older
  // databases through this statement.
  return "CREATE TABLE IF NOT EXISTS graph_meta (\n             key TEXT PRIMARY KEY,\n             value TEXT NOT "
         "NULL" +
         schema_v4::stamps("graph_meta") + "\n         );";
}

namespace {

// Runs a constant statement kept with the connection: every write stamps the
// same few keys, and a connection kept between writes compiles them once.
template <class... A>
Result<void, DbError> run_kept(Conn& c, std::string_view sql, const A&... args) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, c.cached(sql));
  // The cached statement outlives this call, so the guard must cover the early error returns too.
  store_conn::Rewind done(st);
  st->bind_all(args...);
  JIV_TRY(st->run());
  return {};
}

}  // namespace

Result<std::optional<std::string>, DbError> meta(Conn& c, std::string_view key) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, c.cached("SELECT value FROM graph_meta WHERE key = ?1"));
  store_conn::Rewind done(st);
  st->bind(1, key);
  JIV_ASSIGN_OR_RETURN(bool row, st->step());
  // A missing row and a NULL value both read as absent.
  if (!row || st->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st->col_text(0));
}

Result<void, DbError> stamp_meta(Conn& c, std::string_view key, std::string_view value) {
  return run_kept(c,
                  "INSERT INTO graph_meta(key, value) VALUES(?1, ?2)\n             ON CONFLICT(key) DO UPDATE SET "
                  "value=excluded.value",
                  key, value);
}

Result<void, DbError> stamp_version_fields(Conn& c, std::string_view version) {
  JIV_TRY(run_kept(c, upsert_sql("version"), version));
  JIV_TRY(run_kept(c, upsert_sql("updated_ms"), std::to_string(time_text::now_epoch_ms())));
  return {};
}

Result<void, DbError> stamp_version(Conn& c, std::string_view version) {
  JIV_TRY(stamp_version_fields(c, version));
  // The sum is done inside SQL, with no separate read: no row gives '1', '7' becomes '8', and text
  // that is not a number casts to 0 and becomes '1'.
  return run_kept(
      c,
      "INSERT INTO graph_meta(key, value) VALUES('api_version', '1')\n             ON CONFLICT(key) DO UPDATE SET\n  "
      "           value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
}

// Unreadable text counts as below, which leans towards running the set-up: with floor 4, "3", "4x"
// and "4294967296" (too big for 32 bits) give true, "4" gives false.
bool version_is_below(const std::optional<std::string>& text, uint32_t floor) {
  if (!text) return true;
  auto v = text::parse_decimal<uint32_t>(*text);
  return !v || *v < floor;
}

// ---- schema checks -------------------------------------------------------------

Result<void, DbError> wait_for_fence(const fs::path& state_root) {
  if (auto held = state_layout_sqlite::wait_for_fence(state_root); !held)
    return Err(DbError::failure(held.error().text));
  return {};
}

Result<bool, DbError> schema_needs_ensure(Conn& c) {
  // Two scalar subqueries always yield one row, with NULL for a missing key, so one step reads
  // both stamps.
  auto st = c.prepare(
      "SELECT\n             (SELECT value FROM graph_meta WHERE key = 'schema_version'),\n             (SELECT value "
      "FROM graph_meta WHERE key = 'open_setup_version')");
  if (!st) {
    if (st.error().message().find("no such table") != std::string::npos) return true;
    return Err(st.error());
  }
  // SQLite can recompile a statement when it first steps, so a missing table may show up here as
  // well as in prepare. Other errors go to the caller and are not taken for a new database.
  auto row = st->step();
  if (!row) {
    if (row.error().message().find("no such table") != std::string::npos) return true;
    return Err(row.error());
  }
  std::optional<std::string> schema, setup;
  if (*row) {
    if (!st->is_null(0)) schema = st->col_text(0);
    if (!st->is_null(1)) setup = st->col_text(1);
  }
  if (version_is_below(schema, 4)) return true;
  if (version_is_below(setup, 2)) return true;
  // A v3 layout may carry a newer version text; its tables tell.
  return schema_v4_migrate::needs_migration(c);
}

// SQLite refuses a trigger on a table that does not exist, so the tables must be created before
// this runs.
Result<void, DbError> ensure_triggers(Conn& c) {
  std::string batch = schema_v4::touch_trigger("graph_meta");
  batch += entities::triggers();
  batch += nodes::triggers();
  for (const char* t : {"sessions", "comments", "encounters", "pull_requests"}) batch += schema_v4::touch_trigger(t);
  batch += relations::triggers();
  for (const char* t : {"node_costs", "findings"}) batch += schema_v4::touch_trigger(t);
  batch += decisions::triggers();
  JIV_TRY(c.exec(batch));
  return {};
}

Result<void, DbError> copy_graph_meta_from_v3(Conn& c) {
  // A plain INSERT fails on a key already present, so the copy must come before any stamp of the
  // same key and while graph_meta_v3 still exists.
  if (auto r = c.exec("INSERT INTO graph_meta (key, value) SELECT key, value FROM graph_meta_v3;"); !r)
    return Err(DbError(r.error()).within("schema v4 graph_meta copy"));
  return {};
}

}  // namespace jiv::backlog::db
