#pragma once
// The Claude supervisor's roster (roster.json in its directory), read as the
// supervisor last wrote it: its pid and the background workers it runs. Only
// `claude` writes the file; every call reads it afresh.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result/result.h"

namespace jiv::claude_roster {

/// Why a roster could not be read: the OS error (invalid_data for a parse failure).
struct RosterError {
  std::error_code code;
  std::string text;
  /// True when the file does not exist.
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  std::string message() const { return text; }
};

/// One background worker of the supervisor.
struct RosterWorker {
  std::string session_id;                    ///< `sessionId`, required
  std::optional<std::uint32_t> pid;          ///< `pid`
  std::optional<std::uint32_t> repl_pid;     ///< `replPid`, read only
  std::optional<std::uint64_t> proc_start;   ///< `procStart`, microseconds since the epoch (read leniently)
  std::optional<std::string> pty_sock;       ///< `ptySock`: its directory (or an ancestor) holds control.sock
  std::optional<std::string> pty_auth;       ///< `ptyAuth`: a credential, never printed
  std::optional<std::string> cli_version;    ///< `cliVersion`, read only
  std::string cwd;                           ///< `cwd`, empty when absent
  std::optional<std::string> worktree_path;  ///< `worktreePath`, read only

  /// The session id before its first "-" (all of it when it has none).
  std::string short_session_id() const;
  /// control.sock in the directory of `ptySock` or the nearest ancestor that has
  /// one (links followed; a dangling link counts as absent); none without `ptySock`.
  std::optional<std::filesystem::path> resolve_control_sock() const;
};

/// One parsed roster.json.
struct ClaudeRoster {
  std::uint32_t proto = 0;
  std::optional<std::uint32_t> supervisor_pid;
  std::optional<std::uint64_t> updated_at;
  std::map<std::string, RosterWorker> workers;  ///< by key, bytewise ascending

  /// Parses a whole file's bytes; any fault fails the whole file (no partial roster).
  static Result<ClaudeRoster, RosterError> parse(std::string_view bytes);
  /// Reads and parses the file at `path`; a missing file is an error.
  static Result<ClaudeRoster, RosterError> load(const std::filesystem::path& path);
  /// roster.json in the default account's supervisor directory; a missing file is the empty roster.
  static Result<ClaudeRoster, RosterError> load_default();
  /// The first worker (key order) whose session id or short session id is `id`.
  const RosterWorker* find(std::string_view id) const;
  /// One worker per session id (the smallest key kept), sorted by session id.
  std::vector<std::reference_wrapper<const RosterWorker>> workers_deduped() const;
};

/// The short id of a session: its id before the first "-".
std::string short_session_id(std::string_view session_id);

}  // namespace jiv::claude_roster
