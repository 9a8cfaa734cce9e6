#pragma once
// The one-time move of a graph.db written in the v3 layout into v4: a snapshot
// taken inside the write transaction, an in-place rebuild (old tables renamed
// aside, v4 tables created and filled, old tables dropped) and a foreign-key
// check, all before one commit. Any failure rolls back and leaves the file as it was.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::schema_v4_migrate {

/// What a migration did, stored as compact JSON under `schema_v4_report`.
struct Report {
  std::string snapshot;
  std::int64_t entities_created = 0;
  std::int64_t legacy_session_ids = 0;
  std::int64_t harness_conflicts = 0;
  std::int64_t quoted_at_fixed = 0;
  std::int64_t at_kept_in_extras = 0;
  std::int64_t relations_parked = 0;
  std::int64_t relations_dropped = 0;
  std::int64_t provenance_promoted = 0;
  std::int64_t cost_nodes_promoted = 0;
  std::int64_t cost_nodes_kept_in_extras = 0;
};

/// The report as compact JSON, members in their fixed order.
std::string report_json(const Report& r);
/// The fifteen v3 tables the rebuild renames, in their fixed order.
const std::vector<std::string>& v3_tables();
/// True when `nodes` exists and has no `updated_at` column.
Result<bool, DbError> needs_migration(store_conn::Conn& conn);
/// Migrates the database of `graph_path` on `conn` when it is still v3.
Result<void, DbError> migrate_if_needed(store_conn::Conn& conn, const std::filesystem::path& graph_path);
/// The rebuild itself, inside the caller's transaction; fills the report's counters.
Result<void, DbError> rebuild(store_conn::Conn& conn, Report& report);
/// "{table} rowid {rowid} -> {parent}" for at most ten foreign-key violations.
Result<std::vector<std::string>, DbError> foreign_key_violations(store_conn::Conn& conn);
/// The refusal that names the error and the pre-migration snapshot.
std::string failure(const std::filesystem::path& snapshot, std::string_view error);

}  // namespace jiv::backlog::schema_v4_migrate
