#pragma once
// Whether a Claude configuration directory is logged in, told by one minimal
// headless turn run in it, and the per-account record of conclusive answers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jiv::claude_login {

struct LoggedIn {
  bool operator==(const LoggedIn&) const = default;
};
struct LoggedOut {
  std::string detail;  ///< the whole result text Claude printed
  bool operator==(const LoggedOut&) const = default;
};
struct Inconclusive {
  std::string reason;
  bool operator==(const Inconclusive&) const = default;
};
using Login = std::variant<LoggedIn, LoggedOut, Inconclusive>;

/// How long a probe turn may run.
inline constexpr std::uint64_t kProbeTimeoutSecs = 20;

/// The probe turn's arguments after the program name.
std::vector<std::string> probe_args();

/// One probe turn in `config_dir`.
Login probe_config_dir(const std::filesystem::path& config_dir);
/// As `probe_config_dir`, ended after `timeout_secs`.
Login probe_config_dir_within(const std::filesystem::path& config_dir, std::uint64_t timeout_secs);

/// The verdict of a finished probe from its exit and its standard output.
Login classify(bool exit_ok, std::string_view stdout_text);

/// At most 200 characters and "...", else the text trimmed.
std::string truncate(std::string_view text);

/// Records a conclusive verdict under `account` in the agents home's
/// `login-probes.json`, keeping every other member; an inconclusive one is not recorded.
void record_verdict(const std::filesystem::path& agents_home, const std::string& account,
                    const std::filesystem::path& config_dir, const Login& login);

}  // namespace jiv::claude_login
