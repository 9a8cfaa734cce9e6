#pragma once
// The one answer the plugin installation wants of each child program: its
// trimmed output, or a line naming the program, how it failed and what it said.
// Every child runs under a generous bound, so a wedged git (a held lock, a hook
// waiting on a terminal) cannot hold the verb for ever; a child killed there is
// reported as a signal death is.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::plugin_install {

/// The bound of every child run, in seconds.
inline constexpr uint64_t kChildBoundSecs = 600;

/// Runs `argv` (program first) with stdin closed; the trimmed stdout, or
/// "{program}: {error}" / "{program} exited {code}: {detail}" (stderr, else stdout).
Result<std::string, std::string> run_checked(const std::vector<std::string>& argv,
                                             const std::optional<std::filesystem::path>& cwd = std::nullopt);

/// As `run_checked`, feeding `input` on stdin; the detail of a failure is stderr alone.
Result<std::string, std::string> run_checked_stdin(const std::vector<std::string>& argv,
                                                   const std::filesystem::path& cwd, std::string_view input);

/// As `run_checked_stdin`, with `env_changes` over the inherited environment
/// (a value of nothing removes the variable).
Result<std::string, std::string> run_checked_stdin(
    const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::string_view input,
    const std::map<std::string, std::optional<std::string>>& env_changes);

/// Whether the two files hold the same bytes; the I/O error that stopped the comparison.
Result<bool, std::string> files_byte_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace jiv::plugin_install
