#pragma once
// Births of Claude supervisors: before a Claude session is started, resumed or
// attached, a `claude daemon` must serve its configuration directory. When none
// does and a birth is allowed, one is started detached, with every variable that
// names one session, route or delegation held out of its environment (it serves
// every session of the directory). The guard is best-effort: it never fails its caller.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jiv::claude_supervisor {

/// Runs the guard for a Claude process about to start with these environment overrides.
void guard_birth(const std::vector<std::pair<std::string, std::string>>& overrides);

/// The same guard for a re-entry plan's environment.
void guard_birth_for_plan(const std::map<std::string, std::string>& env);

/// `claude-birth-exec -- <program> <args...>`: the guard, then exec of the command
/// without the launch-provenance variables. Returns 2 on a usage error, 127 when the exec fails.
int run_birth_exec(const std::vector<std::string>& args);

/// A hermetic run may birth only a fixture binary (one under the temp dir), which may
/// always be born; otherwise a directory under the temp dir is never born for.
bool birth_allowed(bool hermetic, const std::optional<std::filesystem::path>& config_dir,
                   const std::optional<std::filesystem::path>& claude_bin);

/// The explicit directory, else CLAUDE_CONFIG_DIR when not blank, else ~/.claude.
std::optional<std::filesystem::path> addressed_config_dir(const std::optional<std::filesystem::path>& explicit_dir);

/// `claude daemon status` exits 0 for the directory (CLAUDE_CONFIG_DIR = dir when given).
bool supervisor_running(const std::optional<std::filesystem::path>& config_dir);

/// Up to 20 status checks 250 ms apart.
bool wait_for_supervisor(const std::optional<std::filesystem::path>& config_dir);

/// Starts `claude daemon run` in its own session, stdio on the null device, without the
/// held keys (and with the supervisor telemetry when it applies); true when it started.
bool spawn_detached_supervisor(const std::optional<std::filesystem::path>& config_dir);

/// The names of this process's variables that must not reach a supervisor, in environment order.
std::vector<std::string> held_poison_keys();

/// Whether a variable name is held out of a supervisor's environment.
bool is_poison(const std::string& name);

/// The `claude` binary as the birth rule sees it: a path with "/" when it is a regular
/// file, else the first executable regular file of that name on PATH.
std::optional<std::filesystem::path> which_claude();

}  // namespace jiv::claude_supervisor
