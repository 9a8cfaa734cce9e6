#pragma once
// The only way build output is deleted: while the `.cargo-lock` locks of its
// profile directories are held (taken, never waited for), so no cargo is
// building in it, and, where asked, only after six quiet hours.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/fd/fd.h"

namespace jiv::cargo_build_dirs {

/// The refusal while cargo holds a lock on the directory or wrote it too recently.
inline constexpr std::string_view kBuildInProgress = "build-in-progress";
/// The refusal when the recursive deletion failed (part of the tree may be gone).
inline constexpr std::string_view kDeleteFailed = "delete-failed";

/// How long nothing in a directory has been written.
struct QuietAge {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const QuietAge&) const = default;
};

using WallTime = std::chrono::system_clock::time_point;

namespace quiet_of {
/// Raises `newest` to the modification time of `path` (its own, a link's not
/// followed) and, while `depth` is above 0, of every entry below it to that
/// depth (a directory listed through a link when it is one); what cannot be
/// read is skipped.
void newest(const std::filesystem::path& path, std::uint32_t depth, WallTime& newest);

/// The quiet age of `dir` at `now`: since the newest time two levels down (the
/// epoch when nothing reads); none when that lies after `now`.
std::optional<QuietAge> age(const std::filesystem::path& dir, WallTime now);
}  // namespace quiet_of

/// The `.cargo-lock` files of the entries directly inside `dir`, each locked
/// exclusively without waiting; kBuildInProgress (every lock let go) when one is
/// held elsewhere. The locks last while the files stay open.
std::variant<std::vector<os_fd::Fd>, std::string> take_locks(const std::filesystem::path& dir);

/// Deletes `dir` under its locks, without following a link or leaving its file
/// system; with `check_recent`, only when it has been quiet six hours and its
/// newest time is not in the future. None on success, else the refusal word.
std::optional<std::string> guard_remove(const std::filesystem::path& dir, WallTime now, bool check_recent);

}  // namespace jiv::cargo_build_dirs
