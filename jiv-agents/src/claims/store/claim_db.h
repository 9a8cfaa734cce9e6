#pragma once
// The claims database behind a claims directory: the `claims`, `claim_meta` and
// `claim_history` tables of the graph.db under the directory's parent, the one-time
// import of legacy lock files, row encoding and decoding, listings, and the
// compare-and-swap writes on an observed row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "claims/store/claim_record.h"
#include "journal/store_remote/store_remote.h"
#include "store/store_conn/store_conn.h"

namespace jiv::claim_store {

/// The column list of the `claims` table, in its fixed order.
inline constexpr std::string_view kColumns =
    "key, holder, schema_version, acquired_at, expires_at, pid, pid_unavailable, host, machine_id, reason, harness, "
    "session_id, pid_provenance, metadata";
/// The store clock: milliseconds since the Unix epoch by the database's own clock.
inline constexpr std::string_view kStoreNow = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

/// One SQL value: null, integer, real, text or blob; the same for local and primary rows.
using Value = store_remote::SqlValue;
/// One result row, a value per column.
using Row = store_remote::Row;

/// The graph.db that holds a claims directory's rows.
Result<std::filesystem::path, std::string> database_path_from_directory(const std::filesystem::path& dir);
/// The database of a root's claims directory (the machine-wide one without a root).
Result<std::filesystem::path, std::string> database_path(const std::optional<std::filesystem::path>& root);
/// True when there is provably no store yet for the directory (reading must not create one).
bool store_absent(const std::filesystem::path& dir);

/// A write connection to the directory's store with the schema in place and the legacy import done.
Result<store_conn::Conn, std::string> open_directory(const std::filesystem::path& dir);
/// The shared primary store when one is configured and `dir` is the machine-wide
/// claims directory; a project's own directory never uses it.
Result<std::optional<store_remote::Remote>, std::string> primary_for(const std::filesystem::path& dir);
/// True for the key families kept on the primary: node:, dispatch:, reconcile:, name:.
bool is_primary_key(std::string_view key);
/// Runs one statement on the primary, creating the claim schema there once when it is missing.
Result<store_remote::Reply, std::string> on_primary(const store_remote::Remote& remote, std::string_view sql,
                                                    const std::vector<Value>& params);

/// The handle to one claims store, local or the primary, opened for one operation.
class Db {
 public:
  explicit Db(store_conn::Conn conn) : conn_(std::move(conn)) {}
  explicit Db(store_remote::Remote remote) : remote_(std::move(remote)) {}
  /// Every result row of one statement.
  Result<std::vector<Row>, std::string> all(std::string_view sql, const std::vector<Value>& params);
  /// The number of rows one statement changed.
  Result<std::int64_t, std::string> execute(std::string_view sql, const std::vector<Value>& params);
  bool is_primary() const { return remote_.has_value(); }

 private:
  store_conn::Conn conn_;
  std::optional<store_remote::Remote> remote_;
};

/// The store that holds `key` of the directory.
Result<Db, std::string> db_in(const std::filesystem::path& dir, std::string_view key);

/// The fourteen column values of a record, in column order.
std::vector<Value> columns_of(const claims::ClaimRecord& r);
/// Inserts one imported record (validated first).
Result<void, std::string> insert_record(store_conn::Conn& conn, const claims::ClaimRecord& r);
/// A row as a record; metadata that is not an object reads as empty.
Result<claims::ClaimRecord, std::string> parse(const Row& row);
/// A row as a validated record with strictly parsed metadata.
Result<claims::ClaimRecord, std::string> decode(const Row& row);
/// The record of `key` in the store, or none.
Result<std::optional<claims::ClaimRecord>, std::string> record_for(Db& db, std::string_view key);
/// The store to read `key` of the directory from; none when there is provably no
/// store yet (reading creates none).
Result<std::optional<Db>, std::string> db_for_read(const std::filesystem::path& dir, std::string_view key);
/// The record of `key` in its claims directory, or none; reading creates no store.
Result<std::optional<claims::ClaimRecord>, std::string> read(std::string_view key,
                                                             const std::optional<std::filesystem::path>& root);
/// How a listing reads one row: `decode` (strict) or `parse` (lenient metadata).
using RowDecoder = Result<claims::ClaimRecord, std::string> (*)(const Row& row);
/// The records of a directory whose keys begin with `prefix`, in key order; rows
/// the decoder refuses are left out.
Result<std::vector<claims::ClaimRecord>, std::string> rows_in(const std::filesystem::path& dir,
                                                              std::optional<std::string_view> prefix,
                                                              RowDecoder decoder = decode);

/// "col IS ?n AND ..." over all fourteen columns, numbered from `first`.
std::string exactly(int first);
/// Deletes the row only when it still equals `observed` in every column.
Result<bool, std::string> delete_observed(const std::filesystem::path& dir, const claims::ClaimRecord& observed);
/// Replaces the row only when it still equals `observed`; the stored replacement, or none.
Result<std::optional<claims::ClaimRecord>, std::string> replace_observed_at(const std::filesystem::path& locator,
                                                                            const claims::ClaimRecord& observed,
                                                                            const claims::ClaimRecord& replacement);

}  // namespace jiv::claim_store
