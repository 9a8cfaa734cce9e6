#pragma once
// The one lock and the one write of team_names.json, shared by every operation
// of this module that changes the store.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "os/file_lock/file_lock.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {

/// The exclusive lock of `file` + ".lock", waiting at most `wait`.
Result<file_lock::FileLock, std::string> lock_beside(const std::filesystem::path& file, std::chrono::milliseconds wait);

/// Writes the store atomically in its fixed key order.
Result<void, std::string> write_store(const std::filesystem::path& path, const Store& store);

}  // namespace jiv::team_names
