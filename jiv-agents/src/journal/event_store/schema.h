#pragma once
// The SQLite event store of a journal: where it lives, how it is opened for
// writing, its schema (version 2) and how one stored row is derived from one
// envelope line (identity columns, row hash, retention class).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/digest/sha256.h"
#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store {

namespace fs = std::filesystem;

/// A store failure: the text callers show, and whether SQLite reported the
/// store as busy or locked (the one failure an append tries again).
struct StoreError {
  std::string text;   ///< "{store}: ..." or the step's own text
  bool busy = false;  ///< SQLITE_BUSY / SQLITE_LOCKED behind it

  std::string message() const { return text; }
};

/// The SQL of an attestation row's "/data/branch", as its partial index holds
/// it; a query uses this exact text, with `type = 'review_attestation'`, to be
/// answered from the index.
inline constexpr std::string_view kAttestationBranchSql =
    "CASE WHEN json_valid(line) THEN json_extract(line, '$.data.branch') END";

/// The current schema version.
inline constexpr std::int64_t kSchemaVersion = 2;

/// SHA-256 of the bytes.
using digest::sha256;
/// Lowercase hex, two digits per byte.
std::string hex(const std::uint8_t* bytes, std::size_t n);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& b) {
  return hex(b.data(), N);
}

/// The live journal of a path: canonical where possible, a trailing ".<digits>"
/// rotation suffix removed once.
fs::path live_journal(const fs::path& journal);

/// The store that holds a journal's events; refuses an empty or name-less path.
Result<fs::path, StoreError> try_store_path(const fs::path& journal);

/// Opens a store for writing with its schema ensured and the observation tables present.
Result<store_conn::Conn, StoreError> open_store(const fs::path& store);

/// True when a store needs none of open_store's set-up: schema version 2 with
/// the event_id and caused_by columns, the coverage epoch stamped, the role
/// vocabulary upgrade done and both observation tables present. Tables and
/// columns are looked up in the schema already loaded, then two small reads;
/// any failure answers false.
bool is_current_store(store_conn::Conn& c);

/// Creates or upgrades the schema to version 2; cheap on a current store.
Result<void, StoreError> ensure_schema(store_conn::Conn& c, const fs::path& store);

/// The store's user version, or the refusal of a store newer than this build.
Result<std::int64_t, StoreError> refuse_newer_schema(store_conn::Conn& c, const fs::path& store);

/// True when `events` has an `event_id` column (any failure answers false).
bool events_table_has_event_id(store_conn::Conn& c);

/// Creates the six indexes of `events`.
Result<void, store_conn::SqlError> create_v2_indexes(store_conn::Conn& c);

/// Rebuilds a version 1 `events` table as version 2, inside the caller's transaction.
Result<void, StoreError> migrate_v1_to_v2(store_conn::Conn& c, const fs::path& store);

/// Adds the `caused_by` column when a store lacks it (losing the race is fine).
Result<void, store_conn::SqlError> migrate_caused_by(store_conn::Conn& c);

/// Upserts an `events_meta` value as decimal text.
Result<void, store_conn::SqlError> stamp_meta(store_conn::Conn& c, std::string_view key, std::int64_t value);

/// An `events_meta` value as a signed integer; 0 when missing or unreadable.
std::int64_t meta_ms(store_conn::Conn& c, std::string_view key);

/// Records, once, the time since which the store holds every event.
Result<void, StoreError> stamp_coverage_epoch(store_conn::Conn& c, const fs::path& store);

/// Whether the recovery tooling's `recovery_history` table exists.
Result<bool, store_conn::SqlError> has_recovery_history(store_conn::Conn& c);

/// SHA-256 of a journal file's first line (within its first 256 KiB).
std::optional<std::array<std::uint8_t, 32>> read_head_hash(const fs::path& file);

/// Identity columns taken from an envelope's data.
struct EventIdentity {
  std::optional<std::string> session_id, node_id, head_sha, repo, caused_by;
  std::optional<std::int64_t> pr_number;
};

/// The identity columns of one envelope line (all absent when it does not parse).
EventIdentity extract_identity(std::string_view line);
/// The identity columns of an envelope already parsed (all absent when it is
/// not an object or its data is not an object).
EventIdentity identity_of(const nlohmann::ordered_json& envelope);

/// "durable", "ephemeral", "telemetry" or "gate" for a type.
std::string_view retention_class(std::string_view type);
/// True for the types of the "ephemeral" class.
bool is_ephemeral_event(std::string_view type);
/// True for the types of the "telemetry" class.
bool is_telemetry_event(std::string_view type);

/// A signed 64-bit decimal: optional sign, digits only, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s);

/// One row to insert into a v2 events table.
struct RowInput {
  std::string event_id;
  std::vector<std::uint8_t> row_hash;  ///< 32 bytes, except rows carried over from version 1
  std::int64_t ts_ms = 0;
  std::string type, source, line;
  std::optional<std::string> scope, reject_reason;
};

/// The tables a v2 row may be inserted into (names are never taken from input).
enum class RowTable { events, events_v2 };

/// INSERT OR IGNORE of one row; the number of rows changed (0 when ignored).
Result<std::int64_t, store_conn::SqlError> insert_v2_row(store_conn::Conn& c, RowTable table, const RowInput& row);
/// As above on a statement from prepare_v2_insert on `c`, reused row after row.
Result<std::int64_t, store_conn::SqlError> insert_v2_row(store_conn::Stmt& st, store_conn::Conn& c,
                                                         const RowInput& row);

/// The INSERT OR IGNORE of a v2 row into `table`, ready for bind_v2_row.
Result<store_conn::Stmt, store_conn::SqlError> prepare_v2_insert(store_conn::Conn& c, RowTable table);
/// The INSERT OR IGNORE of a v2 row into `events`, kept on the connection
/// (rewound, earlier bindings kept until bind_v2_row replaces them all).
Result<store_conn::Stmt*, store_conn::SqlError> cached_events_insert(store_conn::Conn& c);
/// Binds a row and its identity columns to a statement from prepare_v2_insert.
void bind_v2_row(store_conn::Stmt& st, const RowInput& row, const EventIdentity& id);

}  // namespace jiv::event_store
