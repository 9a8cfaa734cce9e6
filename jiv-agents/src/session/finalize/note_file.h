#pragma once
// Where a session's dated note goes and how it is written: its directory made
// first, the file replaced whole, each failure named with its path.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::finalize {

/// Creates `dir` with its parents and gives the path of the session's note of
/// today in it; "mkdir {dir}: {why}" when the directory cannot be made.
Result<std::filesystem::path, std::string> dated_note_path(const std::filesystem::path& dir,
                                                           std::string_view session_id, std::string_view suffix);

/// Writes the note whole, replacing an older one; "write {file}: {why}".
Result<void, std::string> write_note(const std::filesystem::path& file, std::string_view doc);

}  // namespace jiv::finalize
