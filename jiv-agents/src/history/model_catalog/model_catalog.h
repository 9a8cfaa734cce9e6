#pragma once
// Where the system keeps its state, and whether the cached copy of the public
// model catalog is due for a refresh. The download itself comes with the catalog
// reader; until then a due copy is only noticed.

#include <chrono>
#include <filesystem>

namespace jiv::model_catalog {

/// `JIV_STATE_DIR` when set and not empty, else `.jiv` under `HOME`, else `.jiv`.
std::filesystem::path state_dir();

/// `cache/models-dev.json` under the state directory.
std::filesystem::path cache_file(const std::filesystem::path& state_dir);

/// A copy is stale when it cannot be stat-ed or is more than 24 hours older than
/// `now`; a copy from the future is fresh.
bool is_stale(const std::filesystem::path& cache, std::chrono::system_clock::time_point now);

/// Checks the cache's age (one metadata read) and returns at once; true when a
/// refresh is due.
bool refresh_if_stale(const std::filesystem::path& state_dir);

}  // namespace jiv::model_catalog
