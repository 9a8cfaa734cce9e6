#pragma once
// The children the mux server runs for what it needs from the agent side (a
// launch's work directory, a new agent): started off the Core by a task, their
// output captured (at most 16 MiB a stream), bound by the smaller of a time-out
// and a deadline that several children of one task may share, and killed when
// that limit passes. A run that did not finish gives no result at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::mux_agents::dispatch_launch {

using Clock = std::chrono::steady_clock;

/// Bytes kept of each output stream; the rest is read and dropped.
inline constexpr std::size_t kStreamCap = std::size_t{16} << 20;

/// A run that ended.
struct CapturedRun {
  std::string stdout_text, stderr_text;  ///< lossy UTF-8
  bool success = false;                  ///< exited with code 0
  int32_t code = -1;                     ///< the exit code, -1 when a signal ended the child
  bool truncated = false;                ///< a stream ran past kStreamCap
};

/// The same run without its code.
struct CapturedOutput {
  bool success = false;
  std::string stdout_text, stderr_text;
  bool truncated = false;
};

/// The smaller of `timeout` and what is left until `deadline` at `now`; zero once it passed.
Clock::duration run_limit(Clock::duration timeout, Clock::time_point deadline, Clock::time_point now);

/// argv[0] run with argv[1..], standard input empty; none when it could not
/// start or did not end within its limit (it is killed then).
std::optional<CapturedRun> run_jiv_captured_full(Clock::duration timeout, Clock::time_point deadline,
                                                 const std::vector<std::string>& argv);
std::optional<CapturedOutput> run_jiv_captured(Clock::duration timeout, Clock::time_point deadline,
                                               const std::vector<std::string>& argv);
/// The same with `input` written to the child's standard input, then closed; a
/// child that stops reading early loses the rest and the run goes on.
std::optional<CapturedRun> run_jiv_captured_with_stdin_full(Clock::duration timeout, Clock::time_point deadline,
                                                            const std::vector<std::string>& argv,
                                                            std::string_view input);

/// The line with every C0 and C1 control character removed, then trimmed.
std::string clean_line(std::string_view line);

/// The first line that is not empty once its C0 and C1 control characters are
/// removed and Unicode blanks trimmed (bytes that are not UTF-8 are kept);
/// `fallback` when there is none.
std::string first_line_or(std::string_view text, std::string_view fallback);

}  // namespace jiv::mux_agents::dispatch_launch
