#pragma once
// Where Claude Code keeps its projects and transcripts, its daemon's roster of
// background workers, and the provider a request is routed to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::claude_drive {

/// JIV_CLAUDE_PROJECTS_DIR when set (even empty), else "projects" under CLAUDE_CONFIG_DIR when set,
/// else ".claude/projects" in HOME (or ".").
std::filesystem::path claude_projects_dir();

/// The `{session}.jsonl` entry in the first project directory (in listing order) that has
/// one; none for an id that is not UUID-shaped, without reading the directory.
std::optional<std::filesystem::path> find_transcript_in(const std::filesystem::path& projects,
                                                        const std::string& session);

/// The file's size in bytes (following links); 0 when it cannot be examined.
std::uint64_t transcript_len(const std::filesystem::path& path);

/// True when the text holds the supervisor's detach mark or detach message prefix.
bool contains_detach_sentinel(std::string_view text);

}  // namespace jiv::claude_drive

namespace jiv::claude_roster {

/// One background worker of the Claude daemon.
struct RosterWorker {
  std::string session_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> proc_start;  ///< microseconds since the epoch
};

/// The Claude daemon's roster of background workers.
struct ClaudeRoster {
  std::vector<RosterWorker> workers;

  /// The roster as the daemon last wrote it; no daemon is driven here yet, so it is empty.
  static ClaudeRoster load_default();
  /// The first worker whose short id (its session id up to the first "-") or whole session id is `id`.
  std::optional<RosterWorker> find(const std::string& id) const;
  /// One worker per session id, first seen kept, sorted by session id.
  std::vector<RosterWorker> workers_deduped() const;
};

}  // namespace jiv::claude_roster

namespace jiv::claude_adopt {

/// JIV_ROUTE_PROVIDER trimmed when set and not blank, else none.
std::optional<std::string> gate_route_provider(const json_text::Json& params);

}  // namespace jiv::claude_adopt
