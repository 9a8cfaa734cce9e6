#pragma once
// One long-lived "opencode serve" per agents home, reached over loopback HTTP:
// how it is started, recorded, health-checked and found again, the one HTTP
// client every request to it goes through, and the version rules that gate it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "drivers/harness_daemon/harness_daemon.h"

namespace jiv::opencode_serve {

namespace fs = std::filesystem;

/// The endpoint recorded when a state file names no usable base URL.
inline constexpr std::string_view kUnresolved = "unresolved://opencode";

/// A running server as its callers reach it.
struct ServeHandle {
  std::string base_url;
  std::string token;
  std::uint32_t pid = 0;                   ///< 0 when unknown
  std::optional<std::uint64_t> pid_start;  ///< microseconds since the epoch
};

/// A completed exchange: every status counts; callers judge it.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

/// One request on its own connection to a loopback `base_url`, with Basic
/// credentials "opencode:{token}"; `body_json` is compact JSON text or none.
/// The response is decoded by an HTTP parser, so chunked bodies come back whole.
Result<HttpReply, std::string> http_json(std::string_view base_url, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body_json, std::string_view token,
                                         std::chrono::milliseconds timeout);

/// "HTTP {status}: {first non-blank line, trimmed, at most 120 characters}", or "HTTP {status}".
std::string tail_reason(std::string_view body, std::uint16_t status);

/// True when the first three numbers of `version` are at least (major, minor, patch).
bool version_at_least(std::string_view version, std::uint32_t major, std::uint32_t minor, std::uint32_t patch);

/// The port of the last "listening on http://127.0.0.1:" in a serve log.
std::optional<std::uint16_t> serve_port_from_log(std::string_view log);

/// Up to three health probes one second apart; true at the first healthy one.
bool serve_healthy(std::string_view base_url, std::string_view token);

/// The keeper's record of the server.
using harness_daemon::DaemonState;

/// The keeper's adapter for the OpenCode server of one agents home.
struct OpenCodeDaemonAdapter {
  static constexpr std::string_view kHarness = "opencode";
  /// A state file that does not parse is the keeper's error, not a reason to boot.
  static constexpr bool kReplaceUnparsableState = false;
  static constexpr bool kStopStaleDaemon = true;
  fs::path state_path, lock_path, agents_home;

  fs::path state_file() const { return state_path; }
  fs::path lock_file() const { return lock_path; }
  Result<DaemonState, harness_daemon::DaemonError> parse_state(std::string_view text) const;
  std::optional<DaemonState> healthy_state(const DaemonState& state) const;
  bool is_healthy(const DaemonState& state) const { return healthy_state(state).has_value(); }
  Result<DaemonState, harness_daemon::DaemonError> boot() const;
  Result<std::string, harness_daemon::DaemonError> serialize_state(const DaemonState& state) const;
};

/// Reads a state file's text; a start time without a process id is refused.
Result<DaemonState, std::string> parse_state(std::string_view text);

/// The state unchanged when it has a token, a resolved endpoint and a healthy server.
std::optional<DaemonState> healthy_state(const DaemonState& state);

/// Starts a new server for `agents_home` and waits for it to report a healthy port;
/// on a failed wait the started server's process group is killed.
Result<DaemonState, std::string> boot(const fs::path& agents_home);

/// The recorded healthy server of `agents_home`, booting one under the serve lock when none is.
Result<ServeHandle, std::string> ensure_serve(const fs::path& agents_home);

/// The recorded server when it is healthy and at a version on which archiving is measured; never starts one.
std::optional<ServeHandle> archive_capable_serve(const fs::path& agents_home);

/// Whether "{program} --version" reports 2.0.0 or later (yes when it cannot be read), and the version.
struct InstallContract {
  bool v2 = true;
  std::optional<std::string> version;
};
InstallContract classify_contract(const std::string& program);

/// The places of the serve files in `agents_home`.
fs::path state_file(const fs::path& agents_home);
fs::path lock_file(const fs::path& agents_home);
fs::path config_file(const fs::path& agents_home);
fs::path log_file(const fs::path& agents_home);

}  // namespace jiv::opencode_serve
