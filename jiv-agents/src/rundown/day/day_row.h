#pragma once
// One row appended to a shared journal: the line goes in whole while the
// directory mutex beside the file is held, so appends from several processes
// never interleave.

#include <filesystem>
#include <string_view>

#include "base/result/result.h"

namespace jiv::day {

/// Appends `line` and a newline to `path` (created, mode 0666 less the umask,
/// when missing) under the mutex "{file}.lock.d" beside it, waiting up to 30 s
/// for it: "lock timeout: {mutex}" when not taken, the I/O error's text when
/// the file cannot be opened or written.
Result<void, std::string> append_row(const std::filesystem::path& path, std::string_view line);

}  // namespace jiv::day
