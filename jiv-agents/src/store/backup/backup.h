#pragma once
// Backup copies of stores: the stamp their names carry and the rotation that keeps
// the newest ten. Both the graph database and the registry snapshots rotate here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::backup {

/// Now as "%Y%m%dT%H%M%S" plus nine digits of nanoseconds.
std::string backup_stamp();

/// Prunes backups with `prefix` in `dir` to the newest 10; sets a collapsed
/// previous copy aside as "pre-shrink.<name>" and returns its path.
std::optional<std::filesystem::path> rotate_backups(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace jiv::backup
