#pragma once
// Child processes that stay in the census while they live: each child that is not
// a program of this system is recorded in the children ledger, and a child that
// cannot be recorded is killed, so the spawn never leaves an uncounted process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::process_admission {

/// True when the program's file name is "jiv" or begins "jiv-" (the directory does not count).
bool is_root_program(const std::string& program);

/// What to start: the program (a path, or a name found on PATH) and its
/// arguments; the working directory, environment and the three standard streams
/// are inherited, except standard input when `pipe_stdin` asks for a pipe.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool pipe_stdin = false;
  /// Descriptors the child takes as its standard input, output and error (-1
  /// keeps the inherited one); for runs whose output goes to files, not pipes.
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  /// The standard streams on the null device instead of inherited (input only
  /// when it is not piped), for a child that must neither read the caller's
  /// terminal nor write into it.
  bool null_streams = false;
  /// The child's working directory; empty keeps the caller's.
  std::string cwd = {};
  /// The child's whole environment ("NAME=value" words); nothing passes the caller's.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

/// A started child; `stdin_fd` is the write end of its input pipe, or -1.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
};

/// Why a child could not be started or recorded; `os_error` is the errno when the system refused.
struct SpawnError {
  int os_error = 0;
  std::string text;
  std::string message() const { return text; }
  /// The system's refusal `e`, with its text.
  static SpawnError of_errno(int e);
};

/// A process just started; the parent's ends of its pipes, -1 for a stream not piped.
struct Started {
  pid_t pid = -1;
  int stdin_w = -1, out_r = -1, err_r = -1;
};

/// Starts the command without recording it, standard output and error piped
/// (close-on-exec) when `pipe_output`; the spawns below record what this starts.
Result<Started, SpawnError> start_unrecorded(const Command& cmd, bool pipe_output);

/// Starts the command and records the child (programs of this system are not recorded).
Result<Child, SpawnError> std_spawn(const Command& cmd);

/// Waits for a child; the raw wait status.
Result<int, SpawnError> wait_child(Child& child);

/// `std_spawn`, then the wait: the raw wait status.
Result<int, SpawnError> std_status(const Command& cmd);

}  // namespace jiv::process_admission
