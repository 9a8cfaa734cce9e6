#pragma once
// One row appended to a shared journal: the bytes go in whole while the
// directory mutex beside the file is held, so appends from several processes
// never interleave.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result/result.h"

namespace jiv::day {

/// Appends `bytes` (one complete line, its newline included) to `path`
/// (created, mode 0666 less the umask, when missing, and its directory with
/// it) under the mutex
/// `lock_dir_of(path)`, waiting up to 30 s for it: "lock timeout: {mutex}" when
/// not taken, the I/O error's text when the file cannot be opened or written.
Result<void, std::string> append_row(const std::filesystem::path& path, std::string_view bytes);

/// `append_row` with its own wait for the mutex.
Result<void, std::string> append_row_within(const std::filesystem::path& path, std::string_view bytes,
                                            std::chrono::milliseconds wait);

/// "{file name}.lock.d" in the file's directory ("." when it has none);
/// "events.jsonl.lock.d" when the path has no file name or it is not UTF-8.
std::filesystem::path lock_dir_of(const std::filesystem::path& path);

}  // namespace jiv::day
