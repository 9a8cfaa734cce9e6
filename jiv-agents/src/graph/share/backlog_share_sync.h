#pragma once
// Backlog sharing between the machine's replica (its own graph.db) and the
// shared primary: sending the outbox as one compare-and-swap batch (flush,
// publish), bringing the replica up to the primary's change log (catch_up,
// sync), taking the primary's rows back after it rejected a batch (repair),
// seeding an empty primary, the `claim backlog` verb and the write hook.
//
// Every operation that names no primary asks `primary_for`; the `_with` forms
// take the client and graph path from the caller. The graph store sits above
// this area (each of its writes publishes here), so what sharing takes from it
// comes in as a `StoreAccess`, which the store hands out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "graph/share/backlog_share.h"
#include "journal/store_remote/store_remote.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog_share {

using store_remote::Remote;

/// What sharing takes from the graph store above it.
struct StoreAccess {
  /// Opens the graph's database as the store's ordinary open does (creating it
  /// and running its set-up when due), then closes it again.
  Result<void, backlog::DbError> (*set_up)(const std::filesystem::path& graph_path);
  /// The store's lock of `lock_file`, granted in arrival order within
  /// `deadline`; held until the result is dropped.
  Result<std::shared_ptr<void>, backlog::DbError> (*lock)(const std::filesystem::path& lock_file,
                                                          std::chrono::nanoseconds deadline);
};

/// The result of a sync.
struct Receipt {
  bool shared = false;    ///< sharing applies to this graph
  bool snapshot = false;  ///< this sync made the first full copy of the primary
  uint64_t applied = 0;   ///< rows written into the replica
  int64_t cursor = 0;     ///< the change-log position the replica holds after it

  /// {"shared","snapshot","applied","cursor"}.
  nlohmann::ordered_json to_json() const;
};

/// The primary's first-seed text: the compare-and-swap scratch table and the change log.
std::string_view primary_tables_ddl();
/// The page size of change-log reads, first-sync reads and seed transactions.
inline constexpr int64_t kPage = 200;

/// The connection for share work: no trigger runs on it (nothing is captured or
/// guarded), foreign keys are off, and the outbox exists.
Result<store_conn::Conn, backlog::DbError> replica(const StoreAccess& store, const std::filesystem::path& graph_path);
/// True when a row equal to the values in every column of the change stands.
Result<bool, backlog::DbError> row_exists(store_conn::Conn& conn, const Change& change,
                                          const std::vector<SqlValue>& values);
/// Stores the version stamp "sqlite:share-{name}-{now ms}".
Result<void, backlog::DbError> stamp_fresh(store_conn::Conn& conn, std::string_view name);
/// True when the primary's answer says it already holds this batch.
bool landed_before(std::string_view error);
/// Rebuilds the node full-text index, where the database has one.
Result<void, backlog::DbError> rebuild_search(store_conn::Conn& conn);
/// Applies the primary's change log after `cursor`, one page per transaction.
Result<Receipt, backlog::DbError> catch_up(const Remote& remote, store_conn::Conn& conn, int64_t cursor);
/// After the primary rejected a batch: copies its current rows of every row the
/// batch touched into the replica, except rows that local writes queued after
/// the batch touch, and drops the outbox up to `last_id`.
Result<void, backlog::DbError> repair(const Remote& remote, store_conn::Conn& conn, const std::vector<Change>& refused,
                                      int64_t last_id);

/// The batch id: origin, database path, last outbox id, FNV-1a 64 of the ops text.
std::string batch_id(std::string_view origin, const std::filesystem::path& db, int64_t last_id, std::string_view ops);
/// Writes one batch to the primary as one transaction with a compare-and-swap
/// check on every row; nothing, or the refusal text.
Result<void, backlog::DbError> publish(const Remote& remote, std::string_view origin, std::string_view batch,
                                       const std::vector<Change>& changes);
/// True when a refusal of `publish` is the primary's own rejection of a row of
/// the batch (a lost compare-and-swap or a constraint), the only refusal after
/// which the primary's rows are taken back.
bool rejected_by_primary(std::string_view refusal);
/// Sends the queued changes as one batch; the number published.
Result<uint64_t, backlog::DbError> flush(const StoreAccess& store, const std::filesystem::path& graph_path);
/// `flush` against the given primary.
Result<uint64_t, backlog::DbError> flush_with(const StoreAccess& store, const Remote& remote,
                                              const std::filesystem::path& graph_path);

/// The pre-share snapshot: a whole copy of the replica beside it, named
/// graph.pre-share-{ms}.db, taken before a first sync replaces its tables.
Result<std::filesystem::path, backlog::DbError> snapshot(store_conn::Conn& conn,
                                                         const std::filesystem::path& graph_path);
/// Copies this machine's backlog into an empty primary; the result object.
Result<nlohmann::ordered_json, backlog::DbError> seed(const StoreAccess& store,
                                                      const std::filesystem::path& graph_path);
/// `seed` against the given primary, as configured at `url`.
Result<nlohmann::ordered_json, backlog::DbError> seed_with(const StoreAccess& store, const Remote& remote,
                                                           const std::filesystem::path& graph_path);
/// Brings the replica up to the primary; the first sync copies its tables whole.
Result<Receipt, backlog::DbError> sync(const StoreAccess& store, const std::filesystem::path& graph_path);
/// `sync` against the given primary.
Result<Receipt, backlog::DbError> sync_with(const StoreAccess& store, const Remote& remote,
                                            const std::filesystem::path& graph_path);
/// The hook after a committed local write: flushes, syncs after a refusal;
/// nothing, or the refusal text.
Result<void, backlog::DbError> publish_after_write(const StoreAccess& store, const std::filesystem::path& graph_path);
/// `publish_after_write` against the given primary.
Result<void, backlog::DbError> publish_after_write_with(const StoreAccess& store, const Remote& remote,
                                                        const std::filesystem::path& graph_path);
/// `jiv agents claim backlog seed|sync`, given the words after `backlog`; the exit code.
int run(const StoreAccess& store, std::span<const std::string> words);

}  // namespace jiv::backlog_share
