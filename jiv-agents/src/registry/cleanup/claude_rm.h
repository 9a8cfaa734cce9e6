#pragma once
// Removing a Claude Code background job: `claude rm <id>` as a bounded child.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::claude_rm {

/// The time `claude rm` may take before it is killed.
inline constexpr int kClaudeRmSecs = 15;

/// True for an id that may stand as one argument of a harness command: 1 to 128
/// ASCII letters, digits, "-" and "_", beginning with a letter or a digit (so it
/// can never read as an option).
bool valid_harness_id(std::string_view id);

/// Runs `claude rm <id>` (CLAUDE_CONFIG_DIR set to `config` when given) for at
/// most 15 seconds, both output pipes read while it runs. None on exit 0, else
/// "claude rm failed to start: {}", "claude rm wait failed: {}", "claude rm
/// exited {}: {}" (the code, -1 for a signal; the child's output) or "claude rm
/// timed out". An id that fails `valid_harness_id` is refused without a child.
std::optional<std::string> run_claude_rm_in(const std::optional<std::filesystem::path>& config, const std::string& id);

}  // namespace jiv::claude_rm
