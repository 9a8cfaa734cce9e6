#pragma once
// Where Claude Code keeps one login's files: the default configuration
// directory, the supervisor's directory and its control key, and the isolated
// accounts the operator runs beside the default one. Nothing here reports an
// error: what cannot be read contributes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::claude_roster {

/// One isolated account: its id and its Claude configuration directory.
using AccountDir = std::pair<std::string, std::filesystem::path>;

/// CLAUDE_DIR_OVERRIDE when present (even empty), else $HOME/.claude, else ./.claude.
std::filesystem::path config_dir();

/// JIV_CLAUDE_DAEMON_DIR when present, else `config`/daemon, else $HOME/.claude/daemon
/// (HOME read directly, "." without it).
std::filesystem::path daemon_dir_in(const std::optional<std::filesystem::path>& config);

/// The trimmed "control.key" of `dir`; none when missing, unreadable, not UTF-8 or blank.
/// The key is a credential of `claude`: callers hand it on and never log it.
std::optional<std::string> read_control_key_in(const std::filesystem::path& dir);

/// The (id, config_dir) pairs of one configuration file's account records, in
/// record order; `home` expands a leading "~/".
std::vector<AccountDir> parse_isolated_config_dirs(std::string_view toml_text,
                                                   const std::optional<std::filesystem::path>& home);

/// The isolated accounts of the project, global and home configuration files,
/// each id once, the first file that names it deciding its directory.
std::vector<AccountDir> isolated_account_dirs();

}  // namespace jiv::claude_roster
