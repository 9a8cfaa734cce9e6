#pragma once
// Where a mux session lives and what it leaves beside its socket. Every mux
// program finds the mux directory and a session's files here, so a server and the
// programs that look for it agree on each path.
//
// The directory is the only gate in front of the socket besides the server's own
// peer check, so it must be private to the user: a missing one is created 0700, an
// existing one of the user's is narrowed, and one that another user owns (or that a
// shared, sticky directory stands in for) is refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result/result.h"

namespace jiv::mux_session {

namespace fs = std::filesystem;

/// An I/O failure with its kind and the text shown after the caller's own words.
struct IoError {
  std::error_code code;
  std::string text;
};

/// An error of `err`'s kind with `text`.
IoError io_error(int err, std::string text);

/// The longest socket path a Unix socket address holds with its terminating NUL.
inline constexpr std::size_t kMaxSocketPath = 103;

/// The mux directory: JIV_MUX_DIR as given when set and non-empty, else the state
/// root's `mux` directory. Resolved once per process.
const fs::path& mux_dir();

/// The socket of session `name` in the mux directory. A name that is empty or
/// holds "/", NUL or another control character is refused ("invalid session name: ..."), and so is a path
/// longer than a socket address holds ("socket path too long").
Result<fs::path, std::string> socket_path(std::string_view name);

/// Creates the directory (and missing parents) 0700, narrows an existing one the
/// user owns, and refuses one that is not private to the user. A link in the
/// directory's place is followed only to a directory that is private already:
/// what it reaches is never narrowed.
Result<void, IoError> ensure_private_dir(const fs::path& dir);

/// `socket` with its extension replaced by `ext` ("ver", "pid", "owner", "visible.json", "start").
fs::path side_file(const fs::path& socket, std::string_view ext);

/// The socket, the version, pid, owner and visible-panes files, in that order.
std::vector<fs::path> session_files(const fs::path& socket);

/// Removes the five session files in order; a missing one is no error, the first
/// other failure stops and is returned.
Result<void, IoError> remove_session_files(const fs::path& socket);

/// Removes the start-up marker, ignoring every error.
void remove_startup_guard(const fs::path& socket);

/// "pid:start" of this process (start time in microseconds), or the bare pid.
std::string own_identity_text();

/// A parsed pid file or start-up marker.
struct PidRecord {
  int32_t pid = 0;
  std::optional<uint64_t> start;  ///< none for a bare pid
};

/// "pid:start" or a bare pid, white space trimmed; none for anything else.
std::optional<PidRecord> parse_pid_sidecar(std::string_view text);

/// The version file: the wire version in decimal, no newline.
Result<void, IoError> write_version_sidecar(const fs::path& socket);

/// The wire version in the version file beside `socket`, blanks around it allowed;
/// none when the file is missing, unreadable or holds anything but the number.
std::optional<uint32_t> read_version_sidecar(const fs::path& socket);

/// The text of a version file as `read_version_sidecar` reads it, for a caller
/// that has read the file itself.
std::optional<uint32_t> parse_version_text(std::string_view text);

/// The pid file of this process.
Result<void, IoError> write_pid_sidecar(const fs::path& socket);

/// The owner file (0600): the server's and the owner's identity and the owner's session.
Result<void, IoError> write_owner_sidecar(const fs::path& socket, uint32_t owner_pid, uint64_t owner_birth,
                                          std::string_view owner_session);

/// Replaces the visible-panes file by rename when its text would change; true when written.
Result<bool, IoError> write_visible_sidecar(const fs::path& socket, const std::vector<uint64_t>& panes);

/// The session name of a socket path: its stem, "main" when it has none.
std::string session_name_of(const fs::path& socket);

/// The `jiv` program a mux process runs again: `JIV_BIN`, else this running
/// executable, else the bare name for the search path.
std::string jiv_bin();

}  // namespace jiv::mux_session
