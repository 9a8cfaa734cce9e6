#pragma once
// Where the `codex` program is, which version is installed, which version the
// running app-server daemon reports, and whether the live daemon is current
// against the installed CLI. Nothing here fails: every problem reads as absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::codex_daemon_readiness {

/// The installed CLI version judged against the live app-server version.
enum class VersionVerdict { Current, Stale, Ahead, Unknown };

/// "current", "stale", "ahead" or "unknown".
std::string_view verdict_word(VersionVerdict v);

/// The readiness report.
struct CodexDaemonReadiness {
  std::optional<std::uint64_t> start_token;
  std::string socket;
  std::string codex_home;
  std::optional<std::string> installed;
  std::optional<std::string> live;
  std::optional<std::uint32_t> pid;
  bool answering = false;
  VersionVerdict verdict = VersionVerdict::Unknown;
};

/// The two live readings, in order: the initialize reading, the daemon-version reading.
struct LiveReadings {
  std::optional<std::string> initialize;
  std::optional<std::string> daemon_version;
};

/// The order of two versions, or none when either does not parse.
enum class Order { Less, Equal, Greater };

/// The program to run as `codex`: `JIV_CODEX_BIN` when set, else "codex" from `PATH`.
std::string codex_program();

/// `JIV_CODEX_BIN` whatever it holds, else the first regular file "codex" on `PATH`.
std::optional<std::filesystem::path> codex_cli_path();

/// The last word of `program --version`, run for at most 5 seconds.
std::optional<std::string> cli_version_of(const std::string& program);

/// `cli_version_of` the program `codex_cli_path` finds.
std::optional<std::string> installed_cli_version();

/// The initialize reading of the daemon's socket and `codex app-server daemon version`.
LiveReadings live_version_readings();

/// The one version the readings agree on, or the only one present.
std::optional<std::string> live_app_server_version();

/// Leading "v"s dropped, the leading run of digits and dots split into numbers
/// (padded to three); a suffix is ignored.
std::optional<Order> compare_versions(std::string_view a, std::string_view b);

/// The full report.
CodexDaemonReadiness codex_daemon_readiness();

/// {"pid", "start_token", "installed", "live", "verdict"}.
nlohmann::ordered_json readiness_json(const CodexDaemonReadiness& r);

}  // namespace jiv::codex_daemon_readiness
