#pragma once
// Where the native harness keeps its sessions (a sessions tree beside the spaces
// root: one project directory per repository, a session directory and a JSONL
// transcript per session), the strict record reader, and the transcript listing
// and rewrite into Claude-shaped rows that the transcript folds read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::jivane_harness::transcript {

/// "sessions" beside the spaces root (inside it when it has no parent); computed on every call.
std::filesystem::path sessions_root();

/// The project directory name of a working directory: its canonical repository root
/// with "/" turned into "-", or "_none" outside any repository.
std::string project_slug(const std::filesystem::path& cwd);

/// root / project slug of `cwd` / `session_id`.
std::filesystem::path session_dir(const std::filesystem::path& root, const std::filesystem::path& cwd,
                                  std::string_view session_id);

/// The first project directory under `root` holding "{session_id}.jsonl" as a regular
/// file, joined with the session id; none when there is none, the root cannot be
/// listed, or the id is not one plain path component.
std::optional<std::filesystem::path> find_session_dir(const std::filesystem::path& root, std::string_view session_id);

/// True when a session id may be joined onto a path: a registry row or a request
/// carries it, and "..", "/" or NUL in it would point the turn at another tree.
bool is_session_component(std::string_view session_id);

}  // namespace jiv::jivane_harness::transcript

namespace jiv::jivane_transcript {

/// "{session_id}.jsonl" in the parent of `path` (in `path` itself when it has no parent).
std::filesystem::path transcript_file(const std::filesystem::path& path, std::string_view session_id);

/// The transcript's records in file order; the first unreadable, non-JSON or
/// unknown-type line ends the read with its error text.
Result<std::vector<json_text::Json>, std::string> read_records(const std::filesystem::path& path);

/// The record types readers know.
bool is_known_type(std::string_view type);

}  // namespace jiv::jivane_transcript

namespace jiv::jivane_harness::source {

/// One listed transcript.
struct SessionFile {
  std::filesystem::path path;
  std::string session_id;  ///< the file name without its last extension
  std::int64_t mtime = 0;  ///< whole seconds since the epoch; 0 when unreadable
  std::uint64_t size = 0;
};

/// The native harness's transcripts, read as the transcript folds read Claude's.
struct JivaneSource {
  std::filesystem::path root;                                    ///< the sessions root
  std::optional<std::vector<std::filesystem::path>> cwd_filter;  ///< only sessions whose cwd lies under one

  /// "jivane".
  std::string harness() const { return "jivane"; }
  /// Transcripts two levels below the root, no older than `days` (0: any age), newest first.
  std::vector<SessionFile> sessions(std::uint32_t days) const;
  /// The same as `sessions`, with the current time given (seconds since the epoch; none: no age test).
  std::vector<SessionFile> sessions_at(std::uint32_t days, std::optional<std::int64_t> now) const;
  /// The transcript rewritten into Claude-shaped JSONL rows (user input and tool calls); empty when unreadable.
  std::string read(const std::filesystem::path& path) const;
  /// The number of tool uses in rewritten text.
  std::uint64_t tool_uses(std::string_view rewritten) const;
};

}  // namespace jiv::jivane_harness::source
