#pragma once
// A program on the slave side of a pseudo-terminal. Servers block signals for
// their own threads and hold sockets and pipes a shell must never see, so the
// child undoes all of it before it runs the program: a new session with the slave
// as its controlling terminal and standard streams, an empty signal mask, default
// dispositions and no descriptor besides 0, 1 and 2. The argv, the environment and
// the program's path are all built before the fork; the child makes only system calls.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::pty_child {

/// An operating-system failure with its number and its text
/// ("No such file or directory (os error 2)").
struct OsError {
  int code = 0;
  std::string text;
};

/// The error of `err` in that form.
OsError os_error(int err);

/// What to start: the program (a path, or a name looked up on PATH), its
/// arguments after argv[0], the changes to the inherited environment (a value
/// sets, none removes) and the working directory, used only when it is a directory.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;

  /// Sets (or, given none, removes) a variable; a later change of the same name replaces it.
  void set_env(const std::string& name, std::optional<std::string> value);
  /// The value the command gives `name`: its own change, else nothing.
  std::optional<std::optional<std::string>> env_change(const std::string& name) const;
};

/// The pane environment of every pane program: TERM, COLORTERM, no NO_COLOR,
/// JIV_SERVER and JIV_SESSION, JIV_PANE and JIV_PANE_EPOCH (now in nanoseconds);
/// the directory only when it exists as one.
Command pane_command(const std::string& program, const std::optional<std::filesystem::path>& cwd,
                     const std::string& session, const std::string& pane_key);

/// The one lock every pane child start of a process is made under.
std::mutex& fork_lock();

/// Both sides of a pseudo-terminal, close-on-exec.
struct Pair {
  int master = -1;
  int slave = -1;
};

/// Opens a pair of `rows` by `cols` (0 taken as 1).
Result<Pair, OsError> open_pair(uint16_t rows, uint16_t cols);

/// Resizes the terminal behind `master`.
Result<void, OsError> resize(int master, uint16_t rows, uint16_t cols, uint16_t px_width = 0, uint16_t px_height = 0);

/// Starts `cmd` with `slave` as its terminal. The caller holds `fork_lock()`.
/// A program that cannot be found or executed is an error here, not a child that exits.
Result<pid_t, OsError> spawn(const Command& cmd, int slave);

/// Where a detached child's standard error goes: this process's, or the null
/// device (for a child that outlives its starter, whose caller may wait for
/// the starter's streams to close).
enum class DetachedErr { keep, null };

/// Starts `cmd` in a session of its own with the null device as standard input
/// and output, and standard error as `err` says. The caller holds `fork_lock()`.
Result<pid_t, OsError> spawn_detached(const Command& cmd, DetachedErr err = DetachedErr::keep);
/// As `spawn_detached`, with `err_fd` (a log the caller opened) as standard error.
Result<pid_t, OsError> spawn_detached_to(const Command& cmd, int err_fd);

/// The exit code a keeper reports for a wait status: the status of a normal
/// exit, 1 for a signal.
int exit_code_of(int status);

}  // namespace jiv::pty_child
