#pragma once
// Claude Code's own supervisor (`claude daemon`) as a shared harness daemon: the
// adapter adopts the supervisor its roster describes (it never starts one) and
// proves it healthy with an attach handshake on a worker's control socket.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.h"
#include "drivers/harness_daemon/harness_daemon.h"

namespace jiv::claude_ask {

struct ClaudeHome;

/// The harness daemon adapter of the Claude supervisor.
struct ClaudeDaemonAdapter {
  static constexpr std::string_view kHarness = "claude";
  static constexpr bool kReplaceUnparsableState = true;
  static constexpr bool kStopStaleDaemon = false;

  std::filesystem::path roster_path;
  std::filesystem::path state_path;  ///< jiv-harness-daemon.json beside the roster
  std::filesystem::path lock_path;   ///< jiv-harness-daemon.lock beside the roster

  /// The adapter for the roster at `roster`; touches nothing on disk.
  static ClaudeDaemonAdapter make(const std::filesystem::path& roster);

  std::filesystem::path state_file() const { return state_path; }
  std::filesystem::path lock_file() const { return lock_path; }
  Result<harness_daemon::DaemonState, harness_daemon::DaemonError> parse_state(std::string_view text) const;
  /// The state the roster gives now, when it passes the probe; the given state is not used.
  std::optional<harness_daemon::DaemonState> healthy_state(const harness_daemon::DaemonState& state) const;
  /// An attach on the state's control socket is accepted.
  bool is_healthy(const harness_daemon::DaemonState& state) const;
  /// Adopts the roster's supervisor; never starts a process.
  Result<harness_daemon::DaemonState, harness_daemon::DaemonError> boot() const;
  Result<std::string, harness_daemon::DaemonError> serialize_state(const harness_daemon::DaemonState& state) const;
};

/// The supervisor's state from its roster: pid, kernel start time, the first
/// deduplicated worker whose control socket resolves.
Result<harness_daemon::DaemonState, harness_daemon::DaemonError> roster_state(const std::filesystem::path& roster);

/// Makes sure the supervisor is up and healthy; its receipt or the framework's error.
Result<harness_daemon::DaemonReceipt, harness_daemon::DaemonError> ensure_claude_daemon(const ClaudeHome& home);

/// Before a background launch: a receipt (healthy supervisor), nothing (none usable
/// yet, the launch may go on) or a refusal text.
std::variant<harness_daemon::DaemonReceipt, std::monostate, std::string> preflight_claude_daemon(
    const ClaudeHome& home);

/// Whether the roster still lists the worker (short id or full session id).
bool roster_live(const ClaudeHome& home, std::string_view worker_id);

}  // namespace jiv::claude_ask
