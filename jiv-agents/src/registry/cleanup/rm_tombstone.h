#pragma once
// Removal tombstones: `rm_tombstones.json` in the agents home, one compact JSON
// array of the harness sessions removed in the last 24 hours, so late reports of
// a removed session are recognised. This is the writing side.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::rm_tombstone {

using Json = json_text::Json;

/// How long a tombstone counts after its `removed_at`.
inline constexpr int64_t kRetentionSecs = 86400;
/// How long a writer waits for another writer of the same file.
inline constexpr std::chrono::seconds kLockWait{10};

/// The tombstone file of an agents home.
std::filesystem::path tombstones_path(const std::filesystem::path& agents_home);

/// True when `t` is alive at `now`: an integer `removed_at` (signed 64-bit) with
/// `now - removed_at`, saturating, at most the retention. A future stamp is alive.
bool alive(const Json& t, int64_t now);

/// Seconds since the epoch (0 before it).
int64_t now_secs();

/// Read-modify-write of a JSON array file under its lock file (the path with
/// ".lock" appended, mode 0600, waited for at most `kLockWait`): an unreadable or
/// non-array file starts as []; the result is written compact to a temporary file
/// and renamed over the file. None on success, else the failure's text.
Result<void, std::string> update_json_array(const std::filesystem::path& file,
                                            const std::function<void(Json& array)>& change);

/// Appends a tombstone stamped now (dropping dead ones); a blank session id writes nothing.
Result<void, std::string> record(const std::filesystem::path& agents_home, const std::string& harness,
                                 const std::string& session_id, const std::string& short_id, const std::string& name,
                                 const std::string& cwd, const std::string& host_mode);

/// As `record` with the clock supplied.
Result<void, std::string> record_at(const std::filesystem::path& agents_home, const std::string& harness,
                                    const std::string& session_id, const std::string& short_id, const std::string& name,
                                    const std::string& cwd, const std::string& host_mode, int64_t now);

}  // namespace jiv::rm_tombstone
