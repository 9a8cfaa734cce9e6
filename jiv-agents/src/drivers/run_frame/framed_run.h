#pragma once
// One harness child run inside the frame: started through PATH in a group of
// its own in a given directory, stdin from /dev/null, stdout read to its end
// while a reader thread drains stderr, Ctrl-C forwarded and the watchdog armed
// for the run, then reaped with the grace escalation. Drivers word the outcome.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/run_frame/subprocess_ask.h"

namespace jiv::subprocess_ask {

struct FramedCommand {
  std::vector<std::string> argv;  ///< the program (looked up on PATH) and its arguments
  std::filesystem::path cwd;      ///< must be a directory
  /// Changes over this process's environment; nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::chrono::nanoseconds> timeout;
  double grace_secs = 5.0;
  /// Takes the child's stderr descriptor on the reader thread, reads it and
  /// closes it (early, to cut off a child that writes garbage); none keeps the
  /// bytes in `FramedRun::err`.
  std::function<void(int fd)> drain_stderr;
  /// Reads the child's stdout descriptor to its end on the calling thread, into
  /// `FramedRun::out` as it chooses (a bound, a copy); the frame closes it. None reads it whole.
  std::function<void(int fd, std::string& out)> read_stdout;
};

struct FramedRun {
  int start_error = 0;     ///< errno of a start that failed (ENOENT: no such program); nothing ran
  std::string out;         ///< the child's stdout bytes
  std::string err;         ///< its stderr bytes, unless a drain took them
  std::string read_error;  ///< why reading stdout stopped early, if it did
  GraceResult reaped;
  bool fired = false;        ///< the watchdog ended the run
  bool interrupted = false;  ///< Ctrl-C arrived during the run
  std::uint64_t elapsed_ms = 0;
};

/// This process's environment with `changes` applied, as "KEY=value" entries.
std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& changes);

/// Runs the command in the frame to its end.
FramedRun run_framed(const FramedCommand& cmd);

}  // namespace jiv::subprocess_ask
