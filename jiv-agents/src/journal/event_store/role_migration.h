#pragma once
// Rewrites stored data from the retired role vocabulary ("king", "crown",
// "court", "reign" ...) into today's words, so that old rows read the same as
// new ones.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::role_migration {

/// Why a value cannot be brought into the current vocabulary.
struct MigrationError {
  std::string text;

  std::string message() const { return text; }
};

/// One text in the current vocabulary: retired words replaced run by run
/// (keeping their letter case), then the compound-name fixes applied.
std::string vocabulary(std::string_view text);

/// Rewrites a value in depth: every object key, and the strings standing under
/// the keys that carry vocabulary (`type`, `reason`, `kind` ...); `key` is the
/// key the value stands under (empty at the top). Two keys that become one with
/// different values are refused.
Result<void, MigrationError> migrate_value(nlohmann::ordered_json& value, std::string_view key);

/// The event type given to the journal row left for a stored row whose fields
/// could not be merged; that row itself is kept as it was.
inline constexpr std::string_view kRowKeptType = "role_vocabulary_row_kept";

/// The `events_meta` key of the finished upgrade.
inline constexpr std::string_view kMarkerKey = "role_vocabulary_v1";

/// How the event store upgrade walks the rows.
struct UpgradeOptions {
  /// Rows read and rewritten per write transaction. Other writers of the store
  /// get the lock between two batches, so a large store never holds it long.
  std::int64_t batch_rows = 2000;
};

/// What one call of the event store upgrade did.
struct UpgradeReport {
  std::int64_t rows_rewritten = 0;           ///< rows whose type or line this call changed
  std::int64_t rows_kept = 0;                ///< rows left as they were because their fields conflict
  std::int64_t batches = 0;                  ///< write transactions this call committed
  bool wrote_marker = false;                 ///< this call finished the upgrade
  std::chrono::nanoseconds longest_hold{0};  ///< the longest time it held the write lock
};

/// Brings an event store's rows into the current vocabulary, once per store.
/// Nothing to do when the marker is there. Otherwise the rows are rewritten in
/// batches, each in its own BEGIN IMMEDIATE transaction that first checks the
/// marker and reads the progress left by the batch before (any process opening
/// the store may carry the work on); the marker goes in with the last batch.
Result<UpgradeReport, event_store::StoreError> upgrade_event_store(store_conn::Conn& c, const UpgradeOptions& opts);

/// As above with the default batches; the event store's set-up calls it on
/// every open for writing of a store not yet known to be upgraded.
Result<void, event_store::StoreError> upgrade_event_store(store_conn::Conn& c);

/// Renames the retired `crown_` keys of registry rows in place; a non-null
/// value already under the new name wins. True when any key was renamed.
bool upgrade_registry_rows(std::vector<nlohmann::ordered_json>& rows);

/// Moves a backlog node's `source_crown` to `source_team`. True when the node
/// changed; a different `source_team` already present is refused.
Result<bool, MigrationError> migrate_node_provenance(nlohmann::ordered_json& node);

}  // namespace jiv::role_migration
