#pragma once
// Recovery apply: the one step that writes to a root's live stores. It audits
// again under the recovery writer lock, binds the run to the approved packet,
// keeps verified snapshots of every store and sidecar in the batch directory,
// re-checks each source, and puts back each event family's missing rows in one
// transaction with a recovery_history row each.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "doctor/state_recovery/recovery.h"

namespace jiv::event_cli::recovery {

/// The longest an online backup of one live store may take.
inline constexpr std::chrono::milliseconds kSnapshotBound{30000};

/// The snapshot step: `batch.json` (written once), one verified snapshot per
/// family and one copy per sidecar in `batch_dir`, and the manifest; its path.
/// A rerun verifies the copies the manifest lists instead of taking them again.
Result<std::filesystem::path, std::string> snapshot_batch(const std::filesystem::path& root,
                                                          const std::filesystem::path& batch_dir,
                                                          const json_text::Json& batch,
                                                          const std::vector<Sidecar>& sidecars,
                                                          std::chrono::milliseconds bound = kSnapshotBound);

/// Puts back the missing event rows of the audit `digest` names; the result
/// object ({mode, packet_digest, inserted, snapshot_manifest, remaining}) or
/// the refusal. `executable` is the running program the audits hash.
Result<json_text::Json, std::string> apply(const std::filesystem::path& root, const std::string& digest,
                                           const std::vector<Sidecar>& sidecars,
                                           const std::filesystem::path& executable,
                                           std::chrono::milliseconds snapshot_bound = kSnapshotBound);

}  // namespace jiv::event_cli::recovery
