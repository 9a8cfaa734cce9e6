#pragma once
// Atomic replacement of state files: the bytes go to a private temporary file in
// the target's directory, are synced to disk, and the temporary is renamed over
// the target, so a reader sees either the old or the new content, never a part.
// Every state file of the system is written through here.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result/result.h"

namespace jiv::atomic_file {

/// Why an atomic write failed: the OS error and a text naming the failing step.
struct AtomicWriteError {
  std::error_code code;  ///< the underlying OS error (invalid_argument for a bad target)
  std::string text;      ///< human text, e.g. "create /x/.a.json.tmp.42.7: No space left on device"

  std::string message() const { return text; }
};

/// A temporary name beside `target`: ".{name}.tmp.{pid}.{n}", n counting up per
/// call in this process, so two writers (processes or threads) never share one.
/// A target without a usable file name is named "state".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

/// Writes all of `bytes` to `fd`, going on after short writes and interrupts;
/// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

/// Writes `bytes` to `target` atomically. The directory is created when missing;
/// the temporary (mode `mode`, default 0600) is synced before the rename and the
/// directory after it. Until the rename succeeds the target keeps its old content.
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                 mode_t mode = 0600);

/// As `write_file_atomic` through the caller's own temporary `temp` (beside
/// `target`), truncated when it exists and never followed through a link; for
/// a writer that a lock already makes the only one. No directory is created.
Result<void, AtomicWriteError> write_file_atomic_via(const std::filesystem::path& target,
                                                     const std::filesystem::path& temp, std::string_view bytes,
                                                     mode_t mode);

/// Creates `target`, refusing one that already exists, with `mode` (narrowed by
/// the umask), writes `bytes` and syncs them. For files that must never replace
/// another, such as markers published once.
Result<void, AtomicWriteError> write_new_file(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode = 0666);

}  // namespace jiv::atomic_file
