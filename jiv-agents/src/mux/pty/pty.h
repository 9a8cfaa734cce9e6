#pragma once
// A mux server's local panes: the pseudo-terminal opened on a thread of its own
// within a time limit (a wedged host pty layer must not freeze the server), the
// shell or command started on it under the process-wide fork lock, and the two
// threads per pane that move output to the server and input to the program (the
// input one from the pane's first input on).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/admission/admission.h"
#include "mux/admission/spawn.h"
#include "mux/pty/channel.h"
#include "os/fd/fd.h"
#include "os/pty_child/pty_child.h"

namespace jiv::mux_pty {

namespace fs = std::filesystem;

/// The error of every pane operation, local or keeper.
struct PtyError {
  enum Kind {
    OpenFailed,
    OpenFdCeiling,
    SpawnFdCeiling,
    OpenTimedOut,
    OpenBackoff,
    OpenGaveUp,
    NoShell,
    WriterUnavailable,
    ReaderUnavailable,
    WriteFailed,
    ResizeFailed,
  } kind = OpenFailed;
  PtyError() = default;
  explicit PtyError(Kind k) : kind(k) {}
  std::string message;  ///< the case's own field text
  uint64_t in_use = 0, limit = 0;
  std::chrono::nanoseconds duration{0};
  uint64_t count = 0;
  int os_code = 0;  ///< WriteFailed: EWOULDBLOCK or EPIPE

  /// The full text shown to the user.
  std::string text() const;
};

/// A duration in its shortest exact form with a unit: "5s", "250ms", "1.5µs".
std::string format_duration(std::chrono::nanoseconds d);

/// The openpty time limit: JIV_MUX_OPENPTY_TIMEOUT_MS, else 5000 ms.
std::chrono::milliseconds openpty_timeout();

/// Opens a pseudo-terminal pair on the "jiv-mux-openpty" thread within the time
/// limit, with this thread's back-off after a time-out.
Result<pty_child::Pair, PtyError> open_pty(uint16_t rows, uint16_t cols);

/// The admission held for a spawn; the pane's child is recorded through it.
using AdmissionPermit = process_admission::Permit;

/// True for this system's own programs: a file name "jiv" or beginning "jiv-".
using process_admission::is_root_program;

/// The record of a pane's shell rc directory; dropping it removes the directory.
class ShellRc {
 public:
  explicit ShellRc(fs::path dir) : dir_(std::move(dir)) {}
  ~ShellRc();
  ShellRc(const ShellRc&) = delete;
  ShellRc& operator=(const ShellRc&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

enum class Shell { bash, zsh };

/// "shell-rc/jiv-mux-{session}-{pane}" in the mux directory.
fs::path shell_rc_dir(const std::string& session, uint64_t pane);
/// Writes the pane's rc directory (0700) and its files; the path, or none.
std::optional<fs::path> write_shell_rc(Shell shell, const std::string& session, uint64_t pane);
/// The OSC 133 mark hooks alone, guarded so that sourcing them twice adds nothing.
extern const char* const kBashMarks;
extern const char* const kZshMarks;
/// The exact rc file texts: the user's own rc sourced, then the mark hooks.
extern const std::string kBashRc;
extern const char* const kZshEnv;
extern const std::string kZshRc;
/// Changes a local pane's command for shell integration; the rc record, or none.
std::unique_ptr<ShellRc> apply_shell_integration(pty_child::Command& cmd, const std::string& program,
                                                 const std::string& session, uint64_t pane);
/// The argv that starts a keeper shell with integration, and its rc directory; none without.
std::optional<std::pair<std::vector<std::string>, fs::path>> keeper_shell_argv(const std::string& shell,
                                                                               const std::string& session,
                                                                               uint64_t pane);
/// The shells to try: the given one when not blank, then /bin/sh.
std::vector<std::string> shell_candidates(const std::optional<std::string>& shell);

/// The pane environment for a program (the keeper lane gives its child the same).
pty_child::Command base_command(const std::string& program, const std::optional<fs::path>& cwd,
                                const std::string& session, uint64_t pane);

/// (descriptors in use, soft limit), or none.
std::optional<std::pair<uint64_t, uint64_t>> fd_ceiling_state();
/// The refusal when the descriptor table is at or one short of its ceiling.
std::optional<PtyError> fd_ceiling_refusal();

/// What raising the open-file limit did.
struct FdLimitRaise {
  enum Kind { unchanged, raised, failed } kind = unchanged;
  uint64_t from = 0, to = 0;
  std::string error;
};
FdLimitRaise raise_fd_limit();

/// A spawned program on a pseudo-terminal.
class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  /// Kills it and reaps it within 2 s.
  void kill_and_reap();
  /// Polls without blocking: true while running.
  bool alive();
  std::mutex& lock() { return mu_; }

 private:
  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
};

/// One local pane.
class LocalPty {
 public:
  ~LocalPty();
  LocalPty(const LocalPty&) = delete;
  LocalPty& operator=(const LocalPty&) = delete;

  /// Starts the first shell candidate that can be spawned.
  static Result<std::unique_ptr<LocalPty>, PtyError> spawn_with_permit(
      const std::vector<std::string>& candidates, uint16_t rows, uint16_t cols, const std::optional<fs::path>& cwd,
      const std::string& session, uint64_t pane, PaneChannels channels, AdmissionPermit permit);
  /// Starts a command line (argv[0] is the program).
  static Result<std::unique_ptr<LocalPty>, PtyError> spawn_cmd_with_permit(
      const std::vector<std::string>& argv, uint16_t rows, uint16_t cols, const std::optional<fs::path>& cwd,
      const std::string& session, uint64_t pane, PaneChannels channels, AdmissionPermit permit);

  /// Queues input for the writer thread without waiting, starting it the first time.
  Result<void, PtyError> write_input(std::string bytes);
  Result<void, PtyError> resize(uint16_t rows, uint16_t cols, uint16_t px_width, uint16_t px_height);
  void kill();
  bool is_child_alive();
  std::optional<pid_t> child_pid() const;
  bool output_ended() const { return output_ended_->load(); }
  const ShellRc* shell_rc() const { return rc_.get(); }

 private:
  LocalPty() = default;
  static Result<std::unique_ptr<LocalPty>, PtyError> wire(pty_child::Pair pair, pid_t pid,
                                                          std::unique_ptr<ShellRc> rc, uint64_t pane,
                                                          PaneChannels channels);
  std::shared_ptr<BoundedQueue<std::string>> input_;  ///< the writer's queue, from the first input on
  std::unique_ptr<ShellRc> rc_;
  int master_ = -1;
  std::mutex writer_mu_;
  int writer_ = -1;  ///< the writer's descriptor until its thread starts
  /// Wakes the writer out of its wait for room when the pane goes (an eventfd,
  /// closed by whichever of the two lets go of it last).
  std::shared_ptr<os_fd::Fd> writer_wake_;
  std::shared_ptr<std::atomic<bool>> output_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ChildHandle> child_;
};

/// Names the calling thread, cut to the 15 bytes the kernel keeps.
void name_thread(const char* name);

/// True when JIV_E2E is set: the end-to-end switches and trace lines are live.
bool e2e_on();

}  // namespace jiv::mux_pty
