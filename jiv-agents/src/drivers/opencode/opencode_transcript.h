#pragma once
// OpenCode's own session stores (SQLite databases it owns), read and never
// written, served as transcripts: one session rendered into Claude-shaped JSONL
// rows (user text, synthetic user text as meta rows, one row per tool call), so
// the Claude-shaped readers work on OpenCode sessions unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

struct sqlite3;

namespace jiv::opencode_transcript {

/// The sessions query: root sessions with their summed part sizes.
inline constexpr const char* kSessionsQuery =
    "SELECT s.id, s.directory, s.time_updated, (SELECT coalesce(sum(length(p.data)), 0) FROM part p WHERE "
    "p.session_id = s.id) FROM session s WHERE s.parent_id IS NULL";
/// The parts query of one session, bound to ?1.
inline constexpr const char* kPartsQuery =
    "SELECT m.id, m.data, p.data, m.time_created FROM part p JOIN message m ON m.id = p.message_id WHERE "
    "p.session_id = ?1 ORDER BY m.time_created, m.id, p.id";

/// OpenCode's data directory: XDG_DATA_HOME, else HOME/.local/share, else ".", then "opencode".
std::filesystem::path stores_dir();

/// OPENCODE_DB alone when set, else the regular "opencode*.db" files of the data directory, in path order.
std::vector<std::filesystem::path> opencode_stores();

/// A read-only connection with a 2-second busy time-out, or "{path}: {error}".
Result<sqlite3*, std::string> open_read_only(const std::filesystem::path& store);

/// Appends the value's compact text and "\n".
void push_row(std::string& out, const json_text::Json& row);

/// Appends the rows of one message: (part data, message time_created in ms) per part.
void render_message(std::string& out, std::string_view message_data,
                    const std::vector<std::pair<std::string, std::int64_t>>& parts);

/// One listed session.
struct SessionFile {
  std::string path;  ///< "{store}#{session id}"
  std::string session_id;
  std::int64_t mtime = 0;  ///< whole seconds since the epoch
  std::uint64_t size = 0;
};

/// OpenCode's sessions, read as the transcript folds read Claude's.
struct OpencodeSource {
  std::vector<std::filesystem::path> stores;
  std::optional<std::vector<std::filesystem::path>> cwd_filter;  ///< only sessions whose directory lies under one

  /// "opencode".
  std::string harness() const { return "opencode"; }
  /// Root sessions updated within `days` (0: any age), newest first, across every store.
  std::vector<SessionFile> sessions(std::uint32_t days) const;
  /// The same with the current time given (seconds since the epoch; none: no age test).
  std::vector<SessionFile> sessions_at(std::uint32_t days, std::optional<std::int64_t> now) const;
  /// The session rendered into Claude-shaped JSONL rows; empty when it cannot be read.
  std::string read(std::string_view path) const;
  /// The number of tool uses in rendered text.
  std::uint64_t tool_uses(std::string_view rendered) const;
  /// Whether every store opens and answers both queries.
  Result<void, std::string> probe() const;
};

}  // namespace jiv::opencode_transcript
