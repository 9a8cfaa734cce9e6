#pragma once
// Freeing the claims a stopped session held, without waiting for their expiry:
// every row whose holder is that session and that no live process of the
// session on this machine still backs is deleted (compare-and-delete, so a
// renewal or takeover meanwhile wins), the others are kept with what was seen.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "nlohmann/json_fwd.hpp"

namespace jiv::claims::release_stopped {

/// Who was stopped: the agent's name and, when known, its session id.
struct StoppedHolder {
  std::string name;
  std::optional<std::string> session_id;
};

/// One released claim and the claims database it was deleted from.
struct Released {
  std::string key, holder, path;
};

/// One claim of the session that was kept, and why ("off-host {}", "pid {} present", "pid {} access-denied").
struct Kept {
  std::string key, holder, observed;
};

/// One claim of the session that no directory released: it changed since the
/// listing ("claim changed since the scan"), or the delete failed (its error).
struct Failed {
  std::string key, holder, error;
};

/// What a release did and read.
struct StopReleaseReceipt {
  std::vector<Released> released;
  std::vector<Kept> kept;
  uint64_t scanned = 0;
  std::vector<std::filesystem::path> dirs;
  std::vector<std::filesystem::path> read_dirs;
  /// Claims of the session left in place although nothing backs them; not empty
  /// means the release is incomplete.
  std::vector<Failed> failed;
  /// {released, kept, scanned, dirs, read_dirs, failed}, in that order.
  nlohmann::ordered_json to_json() const;
};

/// Releases the session's claims in `dirs`; the only error is a listing that failed.
/// Each release is journaled as claim_released (in `events_root`'s journal when one
/// is given); a claim no directory deleted is listed under `failed`.
Result<StopReleaseReceipt, std::string> release_for_stopped_session(
    const StoppedHolder& who, const std::vector<std::filesystem::path>& dirs,
    const std::optional<std::filesystem::path>& events_root);

}  // namespace jiv::claims::release_stopped
