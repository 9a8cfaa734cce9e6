#pragma once
// A tracker's items turned into backlog node rows, and the cache of the last
// good snapshot that answers for a tracker that cannot be reached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/core/tracker.h"

namespace jiv::tracker::snapshot {

/// The days of closed items a snapshot takes in.
inline constexpr std::uint32_t kClosedWindowDays = 14;

/// {"backend", "entries", "errors"}: the open rows (status "in_review", "ready"
/// or "idea" from the sidecar), then the closed blockers of open items as "done"
/// rows, then the items closed in the last 14 days as "done" rows. Fails when
/// `list_open` or an item's sidecar fails; every other fault is a warning.
Result<Json, TrackerError> build(const Tracker& tracker, std::string_view backend);

/// Merges a sidecar into a row: "id" dropped, a key naming a tracker field
/// dropped with a warning, any other member set in place or appended.
void merge_sidecar(Json& row, Json sidecar, std::vector<std::string>& warnings);

/// The cache scope of a backend: the repository for "github", the team for
/// "linear" (unchanged, empty when unset or not UTF-8), else empty.
std::string scope_of(std::string_view backend);

/// ".snapshot/{backend}-{encoded scope}.json" under the working directory's
/// sidecar root; nothing when the working directory cannot be read.
std::optional<std::filesystem::path> cache_path(std::string_view backend, std::string_view scope);

/// The door's snapshot answer: a fresh snapshot (cached on the way, silently
/// when the cache cannot be written); when it fails, the cached one with the
/// failure appended to its "errors" and "stale_since" set, if `stale_ok` and a
/// usable cache exists, else {"error": message}.
Json door_snapshot(const Tracker& tracker, std::string_view backend, bool stale_ok);

}  // namespace jiv::tracker::snapshot
