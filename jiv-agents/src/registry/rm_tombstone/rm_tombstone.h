#pragma once
// Removal tombstones: when an agent is removed its harness session leaves a
// record in rm_tombstones.json in the agents home, so that for a day a late
// report or stop of that session is recognised as the removed agent's. The
// same locked read-modify-write serves the other JSON array files of the home.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::rm_tombstone {

using Json = json_text::Json;

/// How long a tombstone answers lookups after its `removed_at`, in seconds.
inline constexpr int64_t kRetentionSecs = 86'400;

/// How long a writer waits for another writer's lock before giving up.
inline constexpr std::chrono::seconds kLockWait{30};

/// The tombstone file in the agents home.
std::filesystem::path tombstones_path(const std::filesystem::path& agents_home);

/// The texts a lookup answers, copied from the tombstone (missing or non-text keys read as "").
struct RemovedTombstone {
  std::string harness;
  std::string session_id;
  std::string short_id;  ///< the tombstone's `short`
  std::string name;
  std::string cwd;
  std::string host_mode;
  bool operator==(const RemovedTombstone&) const = default;
};

/// True when the tombstone still counts at `now_secs`: an integer `removed_at`
/// no more than a day old (one in the future counts).
bool alive(const Json& tombstone, int64_t now_secs);

/// Locked read-modify-write of a JSON array file: an unreadable file or one that
/// is not an array starts as an empty array; the result is written compact
/// through a temporary file and a rename. Errors: "state io error: {}" when the
/// lock cannot be taken, else the write's own text.
Result<void, std::string> update_json_array(const std::filesystem::path& path,
                                            const std::function<void(Json& array)>& change);

/// Appends a tombstone stamped now, dropping the dead ones; a blank session id writes nothing.
Result<void, std::string> record(const std::filesystem::path& agents_home, const std::string& harness,
                                 const std::string& session_id, const std::string& short_id, const std::string& name,
                                 const std::string& cwd, const std::string& host_mode);

/// The newest live tombstone beside `registry` (rm_tombstones.json in its
/// directory, "." without one) whose `session_id` is `id`, or whose non-empty
/// `short` is `id`; exact bytes. Takes no lock: writers replace the file whole.
std::optional<RemovedTombstone> lookup_removed_beside(const std::filesystem::path& registry, std::string_view id);

/// As `lookup_removed_beside` with the clock supplied.
std::optional<RemovedTombstone> lookup_removed_beside_at(const std::filesystem::path& registry, std::string_view id,
                                                         int64_t now_secs);

}  // namespace jiv::rm_tombstone
