#pragma once
// How far back an event store's record can be trusted, the version stamp of
// its schema, and the read-only way into a store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store {

/// What `coverage` found for some event types of a journal's store.
struct CoverageReport {
  std::string status;                             ///< "complete", "partial", "unknown" or "unreadable"
  std::optional<std::int64_t> complete_since_ms;  ///< every asked event is recorded since then
  std::optional<std::int64_t> since_ms;           ///< the caller's window start, echoed
  std::optional<std::int64_t> first_ts_ms;        ///< oldest accepted stored event of the types
  std::optional<std::int64_t> last_ts_ms;         ///< newest such event
  std::optional<std::string> detail;              ///< why, for "unknown" and "unreadable"
};

/// Since when absence of the types in the journal's store means something. Never fails.
CoverageReport coverage(const std::filesystem::path& journal, std::optional<std::int64_t> since_ms,
                        const std::vector<std::string>& types);

/// Marks the store as schema version 2 (user_version and the meta row).
Result<void, StoreError> stamp_v2(store_conn::Conn& c);

/// What follows a read of a store in the same KeepOpen scope.
enum class ThenWrite : bool {
  no,
  /// The caller appends to the store after reading it: the read opens the store
  /// as its writer, so the append takes over the connection and its schema read
  /// instead of opening the store a second time.
  yes,
};

/// Opens a store read-only, refusing one written by a newer schema; a store this
/// thread's KeepOpen scope keeps a write connection to is read through that one.
/// Asked for a read a write follows, an existing store is opened for writing
/// (with no schema set-up: the append does that), and read-only when this build
/// may not write it or the write open fails; a missing store is never created.
Result<store_conn::Conn, StoreError> open_read(const std::filesystem::path& store, ThenWrite then = ThenWrite::no);

}  // namespace jiv::event_store
