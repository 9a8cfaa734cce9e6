#pragma once
// The shared Codex app-server daemon as this system keeps it alive: where Codex
// and this system record it under the Codex home, how a recorded daemon is read
// and judged, how one is started, and the ensure that serialises all of that
// under one lock across every process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "drivers/harness_daemon/harness_daemon.h"

namespace jiv::codex_daemon {

using harness_daemon::DaemonError;
using harness_daemon::DaemonState;
using harness_daemon::EnsureResult;

/// The Codex home of the daemon: `paths::codex_home`, else ".codex" (no `HOME`).
std::filesystem::path daemon_codex_home();

/// Bounds of the steps run while the daemon lock is held, and of the wait for it.
struct Bounds {
  std::chrono::milliseconds lock_wait{std::chrono::seconds(60)};
  std::uint64_t start_secs = 60;  ///< `codex app-server daemon start`
  std::chrono::milliseconds boot_wait{std::chrono::seconds(15)};
  std::chrono::milliseconds poll{100};
};

class CodexDaemonAdapter {
 public:
  static constexpr std::string_view kHarness = "codex";
  /// A state file that does not parse is replaced by the next boot, as a stale one is.
  static constexpr bool kReplaceUnparsableState = true;
  /// The daemon outlives every caller; a stale record is never signalled.
  static constexpr bool kStopStaleDaemon = false;

  /// The state file is "jiv-harness-daemon.json" beside the pid file.
  CodexDaemonAdapter(std::filesystem::path pid_file, std::filesystem::path lock_file,
                     std::filesystem::path control_socket);
  /// The adapter for `daemon_codex_home`, with the fallback pid file set.
  static CodexDaemonAdapter from_environment();

  std::filesystem::path control_socket() const { return control_socket_; }
  const std::filesystem::path& pid_file() const { return pid_file_; }
  const std::optional<std::filesystem::path>& fallback_pid_file() const { return fallback_pid_file_; }
  const std::filesystem::path& state_file() const { return state_file_; }
  const std::filesystem::path& lock_file() const { return lock_file_; }

  /// Codex's own pid file (or the fallback when it does not exist), parsed.
  Result<DaemonState, std::string> provider_state() const;
  /// A state document: "missing pid", "missing process start time", "missing daemon endpoint".
  Result<DaemonState, DaemonError> parse_state(std::string_view text) const;
  /// The control socket exists and answers the initialize probe.
  bool is_healthy(const DaemonState& state) const;
  /// A copy of the state when its process is alive with its recorded start and it is healthy.
  std::optional<DaemonState> healthy_state(const DaemonState& state) const;
  /// The raw document as compact JSON.
  Result<std::string, DaemonError> serialize_state(const DaemonState& state) const;
  /// Adopts a healthy daemon from Codex's pid file, else starts one and waits for it.
  Result<DaemonState, DaemonError> boot() const { return boot(Bounds{}); }
  Result<DaemonState, DaemonError> boot(const Bounds& bounds) const;

  /// The program started: `JIV_CODEX_BIN`, else `codex` on the search path.
  std::string program;
  /// The health test; the probe unless a test replaces it.
  std::function<bool(const std::filesystem::path&)> probe;

 private:
  std::filesystem::path pid_file_;
  std::optional<std::filesystem::path> fallback_pid_file_;
  std::filesystem::path state_file_;
  std::filesystem::path lock_file_;
  std::filesystem::path control_socket_;
};

/// The process is alive (pid above 1, signal 0 succeeds) and, when both can be
/// read, started at the recorded time.
bool state_is_alive(const DaemonState& state);

/// The framework's ensure with the wait for the lock bounded by `bounds.lock_wait`
/// (the framework's own waits without end, and a hung peer would hold every
/// spawn): keeps a recorded healthy daemon, else boots one, and records it.
Result<EnsureResult, DaemonError> ensure_with(const CodexDaemonAdapter& adapter, const Bounds& bounds = {});

/// `ensure_with` over `CodexDaemonAdapter::from_environment`.
Result<EnsureResult, DaemonError> ensure_codex_daemon();

}  // namespace jiv::codex_daemon
