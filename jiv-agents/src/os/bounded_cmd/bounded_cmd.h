#pragma once
// Child programs run for an answer: captured output, a deadline in whole
// seconds, the whole process group killed when time is up, and at most 64 MiB
// kept per output stream. Exit codes are not interpreted here.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::bounded_cmd {

/// Writes to a pipe whose reader may be gone: a gone reader is EPIPE, and the
/// SIGPIPE it raised is taken back, so the process is not signalled for it.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len);

/// Bytes kept per output stream; the rest is read and thrown away.
inline constexpr size_t kKeepCap = 67108864;

/// What to run. The three standard streams and the process group are set by the runner.
struct Command {
  std::string program;                                    ///< a path, or a name looked up in PATH
  std::vector<std::string> args;                          ///< arguments after the program
  std::map<std::string, std::optional<std::string>> env;  ///< changes over the inherited environment; nullopt removes
  bool clear_env = false;                                 ///< start from an empty environment instead
  std::optional<std::filesystem::path> cwd;               ///< working directory of the child
  /// How long the output pipes may stay open after the child has exited (held by
  /// processes it left behind) before the rest of its group is killed; none waits
  /// until the deadline.
  std::optional<std::chrono::milliseconds> linger_after_exit;
  /// Called once with the child's pid (also its process group) as soon as it has
  /// started, before any of its output is read: a caller that records the running
  /// child, or forwards signals to it, learns it here.
  std::function<void(int pid)> on_started;
  /// The child's address-space limit (RLIMIT_AS) in bytes, set the moment it has
  /// started: an allocation past it fails in the child instead of growing it.
  std::optional<uint64_t> address_space_limit;
  /// The child writes its standard error straight to this process's, for
  /// programs whose diagnostics are meant for the caller's own reader; `err` stays empty.
  bool inherit_stderr = false;
  /// Bytes kept per output stream when fewer than kKeepCap will do: a long-lived
  /// caller that runs many children at once bounds what each may make it hold.
  std::optional<size_t> keep_cap;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> a = {}) : program(std::move(prog)), args(std::move(a)) {}
};

/// What a finished run left: the raw wait status and the kept bytes of each stream.
struct Output {
  int status = 0;   ///< raw wait status (a signal death shows the signal)
  std::string out;  ///< kept standard output
  std::string err;  ///< kept standard error
  /// True when the child was still running at its deadline and was killed
  /// there: its status says SIGKILL, but nothing it did decided that.
  bool timed_out = false;
  /// True when standard output passed the keep cap: `out` holds only its first kKeepCap bytes.
  bool out_capped = false;

  /// True when the child exited with status 0.
  bool success() const;
  /// The exit code when the child exited normally.
  std::optional<int> exit_code() const;
  /// The signal that killed the child, if one did.
  std::optional<int> signal() const;
};

/// A run that could not be carried out (spawn failure, wait failure).
struct Error {
  int os_error = 0;  ///< errno when the failure came from the system, else 0
  std::string text;  ///< human text
  /// True when the child had started and following it failed (a wait error), not its start.
  bool started = false;

  std::string message() const { return text; }
};

/// Runs `cmd` with stdin from /dev/null; a deadline hit is not an error (the status shows SIGKILL).
Result<Output, Error> output_with_timeout_result(Command cmd, uint64_t timeout_secs);

/// As `output_with_timeout_result` with an absolute deadline, for callers whose
/// several children share one budget; a deadline already past starts nothing and answers as killed.
Result<Output, Error> output_until(Command cmd, std::chrono::steady_clock::time_point deadline);

/// As `output_with_timeout_result`, feeding `input` to the child's stdin and then closing it.
Result<Output, Error> output_with_timeout_stdin(Command cmd, uint64_t timeout_secs, std::string_view input);

/// As `output_until`, feeding `input` to the child's stdin and then closing it.
Result<Output, Error> output_until_stdin(Command cmd, std::chrono::steady_clock::time_point deadline,
                                         std::string_view input);

/// As `output_with_timeout_result`, with any error dropped.
std::optional<Output> output_with_timeout(Command cmd, uint64_t timeout_secs);

/// The first executable regular file `name` in the `:`-separated `dirs` (an empty entry is
/// the working directory); none for an empty name or one holding a "/".
std::optional<std::filesystem::path> search_path(std::string_view name, std::string_view dirs);

/// `search_path` over this process's PATH; none when PATH is unset.
std::optional<std::filesystem::path> search_env_path(std::string_view name);

/// `program` in the directory of the program this process runs, when it is a
/// regular file there; none otherwise.
std::optional<std::filesystem::path> beside_self(const std::string& program);

}  // namespace jiv::bounded_cmd
