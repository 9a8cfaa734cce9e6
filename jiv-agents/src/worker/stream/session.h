#pragma once
// The child behind a stream lane: started with piped standard streams, its
// output read line by line into the frame log (permission requests answered on
// the way), its error output's tail kept, its input shared by turns and answers.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "worker/stream/frames.h"
#include "worker/stream/posture.h"
#include "worker/stream/stream_worker.h"

namespace jiv::stream_worker {

/// The newest part of the child's error output that is kept, in bytes.
inline constexpr std::size_t kStderrTail = 8192;

/// What the session's reader threads share with the lane.
struct SessionShared {
  std::mutex stdin_mu;
  int stdin_fd = -1;  ///< -1 once the input is closed
  mutable std::mutex log_mu;
  FrameLog log;
  mutable std::mutex err_mu;
  std::string stderr_text;
  std::atomic<bool> stdout_closed{false};
  mutable std::mutex activity_mu;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  void touch();
};

/// Writes `line` and a newline to the child's input under its lock; the bytes
/// written (the line's length plus 1), or "stdin closed" and the like.
Result<std::size_t, std::string> write_stdin_line(SessionShared& shared, std::string_view line);

/// Appends error output to the kept tail, cutting it to the newest `kStderrTail`
/// bytes on a character boundary.
void append_stderr_tail(std::string& tail, std::string_view chunk);

/// Reads one output line (without its end) into the log: a line that is not
/// UTF-8 becomes a malformed frame; a permission request is answered first.
void take_output_line(SessionShared& shared, const Posture& posture, std::string_view line);

class StreamSession {
 public:
  /// Starts the child of `config` (its argv, cwd, short id and home).
  static Result<std::unique_ptr<StreamSession>, StreamWorkerError> spawn(const StreamWorkerConfig& config);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  /// Writes one user turn as a stream-JSON line; the bytes written.
  Result<std::size_t, std::string> write_turn(std::string_view text);
  std::string stderr_tail() const;
  bool is_child_alive();
  /// The child's exit status when it exited normally; none while it runs or after a signal.
  std::optional<int> exit_code();
  /// SIGKILL, then the child reaped; its input closed.
  void kill();
  /// True when `limit` has passed since the last activity and no turn is under way.
  bool is_idle(std::chrono::steady_clock::duration limit) const;
  bool stdout_closed() const { return shared_->stdout_closed.load(); }
  /// Marks the session active now.
  void touch() { shared_->touch(); }
  /// The page of frames at `cursor`.
  Page read_page(uint64_t cursor) const;
  pid_t child_pid() const { return pid_; }

 private:
  StreamSession() = default;
  // Polls the child without blocking; caller holds child_mu_.
  void poll_locked();

  std::shared_ptr<SessionShared> shared_;
  pid_t pid_ = -1;
  std::mutex child_mu_;
  std::optional<int> wait_status_;
};

}  // namespace jiv::stream_worker
