#pragma once
// Where graph.db and its anchor lie, the `graph_meta` key-value table with its
// versions and one-time markers, and the schema checks an open makes before
// it sets the database up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::db {

// ---- location and metadata -------------------------------------------------

/// The anchor of a graph path (graph.json, graph.db, db/graph.json and db/graph.db
/// of one state root all share it); another file maps to itself with ".json".
std::filesystem::path anchor_path(const std::filesystem::path& graph_path);
/// The anchor with the extension "db": the database file.
std::filesystem::path database_path(const std::filesystem::path& graph_path);
/// The state root of a graph path: its directory, or that directory's parent when it is named "db".
std::filesystem::path state_root_of(const std::filesystem::path& graph_path);

/// The CREATE TABLE statement of `graph_meta`.
std::string graph_meta_ddl();
/// The value of a `graph_meta` key, or nothing.
Result<std::optional<std::string>, DbError> meta(store_conn::Conn& conn, std::string_view key);
/// Inserts or replaces a `graph_meta` value.
Result<void, DbError> stamp_meta(store_conn::Conn& conn, std::string_view key, std::string_view value);
/// Upserts `version` and `updated_ms` (now).
Result<void, DbError> stamp_version_fields(store_conn::Conn& conn, std::string_view version);
/// `stamp_version_fields`, then raises `api_version` by one (1 on the first stamp).
Result<void, DbError> stamp_version(store_conn::Conn& conn, std::string_view version);
/// True when `text` is absent, not an unsigned 32-bit decimal (optional "+"), or below `floor`.
bool version_is_below(const std::optional<std::string>& text, uint32_t floor);

// ---- schema checks -------------------------------------------------------------

/// Whether the full set-up is due (no `graph_meta`, or its generations below 4 and 2).
Result<bool, DbError> schema_needs_ensure(store_conn::Conn& conn);
/// Creates every touch trigger and the tables' own triggers in one batch.
Result<void, DbError> ensure_triggers(store_conn::Conn& conn);

/// Waits while the state-layout migration fence (db/.migrating) names a live
/// process, polling every 100 ms for at most 30 s. A stale fence is removed. A
/// fence still held after the wait fails the open instead of racing the move.
Result<void, DbError> wait_for_fence(const std::filesystem::path& state_root);

/// Copies the v3 metadata pairs into `graph_meta` (part of the v4 rebuild).
Result<void, DbError> copy_graph_meta_from_v3(store_conn::Conn& conn);

}  // namespace jiv::backlog::db

// The backlog's modules name them as the family's own.
namespace jiv::backlog {
using db::anchor_path;
using db::copy_graph_meta_from_v3;
using db::database_path;
using db::ensure_triggers;
using db::graph_meta_ddl;
using db::meta;
using db::schema_needs_ensure;
using db::stamp_meta;
using db::stamp_version;
using db::stamp_version_fields;
using db::state_root_of;
using db::version_is_below;
using db::wait_for_fence;
}  // namespace jiv::backlog
