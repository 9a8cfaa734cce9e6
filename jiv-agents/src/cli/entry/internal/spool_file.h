#pragma once
// The hook spool's file: one undelivered request per line, oldest first, at most
// kMaxLines of them. Every function here runs under the spool lock its caller
// holds. An append reads only the file's end, so a spool left long by an older
// release costs no more to extend (and cut back to its cap) than a full one.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::report_verb::spool_file {

/// The most requests the spool keeps; past it the oldest go.
inline constexpr std::size_t kMaxLines = 128;

/// Why the spool could not be read or written.
struct SpoolError {
  std::string text;  ///< names the spool and the failing step

  std::string message() const { return text; }
};

/// Appends `line` and its newline in one write (after a newline of its own when
/// an earlier write was cut short); a failed write leaves the file as it was.
Result<void, SpoolError> append_line(const std::filesystem::path& spool, std::string_view line);

/// Drops the oldest lines past kMaxLines and returns how many went; only the
/// newest lines are read to learn whether any must.
Result<std::size_t, SpoolError> drop_oldest(const std::filesystem::path& spool);

/// The spool's lines, oldest first (empty ones skipped); none when it is missing.
Result<std::vector<std::string>, SpoolError> read_lines(const std::filesystem::path& spool);

/// Replaces the spool with `lines` atomically.
Result<void, SpoolError> write_lines(const std::filesystem::path& spool, const std::vector<std::string>& lines);

}  // namespace jiv::report_verb::spool_file
