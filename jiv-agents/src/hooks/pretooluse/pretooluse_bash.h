#pragma once
// The one PreToolUse hook a harness runs before each Bash call: every guard the
// preset chooses runs, whatever the earlier ones said, and their refusals go
// out as one block; an allowed command that may start an agent leaves a
// pending launch record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::pretooluse_bash {

/// Each script guard is given this long before it counts as failed (allowing).
inline constexpr unsigned kScriptTimeoutSecs = 10;

/// The `pretooluse-bash` hook verb over standard input; returns the exit status.
int run();

/// The hook over a raw payload already read; `read_fault` says why the read
/// failed, when it did.
int run_text(const std::string& raw, const std::string& read_fault = {});

/// Runs one plugin-tree guard script with the raw payload; its refusal, or none
/// when it allows or fails.
std::optional<std::string> run_python_guard(const std::filesystem::path& plugin_root, std::string_view script,
                                            const std::string& raw, const std::optional<std::filesystem::path>& events);

}  // namespace jiv::pretooluse_bash
