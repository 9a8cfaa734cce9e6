#pragma once
// The store functions only the `doctor event` command line calls: the sibling
// store's path, a whole-store export to a JSONL file replaced in one rename, and
// the pruning of expired ephemeral rows.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::event_store {
struct EventRow;
}

namespace jiv::event_store {

/// What one prune saw and did.
struct GcReceipt {
  std::int64_t scanned = 0;    ///< rows in the store before the prune
  std::int64_t malformed = 0;  ///< rows stored with a reject reason, before the prune
  std::int64_t expired = 0;    ///< ephemeral rows older than the cut-off: deleted, or counted on a dry run
};

/// The journal's sibling store, as try_store_path derives it; its refusal text otherwise.
Result<std::filesystem::path, std::string> store_path(const std::filesystem::path& journal);

/// The export's temporary file: the out path with its extension replaced by "jsonl.export-tmp".
std::filesystem::path export_temp_path(const std::filesystem::path& out);

/// Writes every stored line, in seq order and one per line, to `out` through its
/// temporary file and one rename; the count of lines, or the failure text. The
/// out file is untouched on any failure.
Result<std::int64_t, std::string> export_jsonl(const std::filesystem::path& journal, const std::filesystem::path& out);

/// Deletes the ephemeral rows whose ts_ms is below `cutoff_ms` (counts them only
/// when `dry_run`). A missing store gives three zeros and is not created; a
/// corrupt one is refused with the operator's attention item raised.
Result<GcReceipt, std::string> gc_ephemeral(const std::filesystem::path& journal, std::int64_t cutoff_ms, bool dry_run);

/// The store's highest seq (0 for an empty table), read without importing.
Result<std::int64_t, std::string> max_seq(const std::filesystem::path& journal);

/// A stored row as its readers show it: the line parsed ({"_corrupt": line} when
/// it is no JSON); a history-only row's object also carries `_store_seq`,
/// `_history_only` and, when known, `_recovery_batch`.
nlohmann::ordered_json recovery_envelope(const EventRow& row);

}  // namespace jiv::event_store
