#pragma once
// Codex's session index (`session_index.jsonl` in the Codex home) is Codex's own
// file: one JSON object per line, appended by Codex at any time. A removal takes
// a session's lines out of it; this edit never rewrites the file in place.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::codex_index {

/// Why the index could not be edited; `label` is the caller's name for the row.
struct IndexError {
  std::string label;
  std::string text;

  /// "{text} ({label})".
  std::string message() const;
};

/// The lines of `text`: split at "\n", one "\r" before it dropped, a final line
/// without a newline kept, no empty line after a final newline.
std::vector<std::string_view> split_lines(std::string_view text);

/// Removes the lines that belong to `session_id` (JSON whose "session_id" is that
/// exact text). True when lines were removed; false when the file is missing or
/// names no such line (the file is then not touched). The rewrite holds the
/// index's lock file, writes a new file beside it and renames it over the index
/// only while the index still holds what was read; a change in between (Codex
/// appended) is read again, so no line another writer added is lost.
Result<bool, IndexError> cascade_codex_index(const std::filesystem::path& index, std::string_view session_id,
                                             std::string_view label);

/// As `cascade_codex_index`, running `between` after the new file is written and
/// before it is checked against the index and committed (where another writer's
/// append would land).
Result<bool, IndexError> cascade_codex_index_with(const std::filesystem::path& index, std::string_view session_id,
                                                  std::string_view label, const std::function<void()>& between);

/// The lock file the index's editors share: the index path with ".lock" appended.
std::filesystem::path index_lock_path(const std::filesystem::path& index);

}  // namespace jiv::codex_index
