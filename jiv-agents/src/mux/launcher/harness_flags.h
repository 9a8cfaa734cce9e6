#pragma once
// The chosen harness's own flags for the composer's flag picker: read from its
// `--help` (bounded in time and bytes) off the client loop, parsed into flag
// rows with their descriptions, and cached by the harness's `--version` output
// so each version is parsed once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/launcher/launcher.h"

namespace jiv::client::harness_flags {

/// (flag with its value placeholder, description).
using FlagRows = std::vector<std::pair<std::string, std::string>>;

/// How long one `--version` or `--help` run may take, and what is kept of its output.
inline constexpr uint64_t kRunSecs = 5;
inline constexpr size_t kOutputCap = 1u << 20;

/// The cache file of a harness at a version output.
std::filesystem::path cache_path(std::string_view harness, std::string_view version);
/// The cached rows (possibly none), or nothing when the file is unreadable or no cache.
std::optional<FlagRows> read_cache(const std::filesystem::path& path);
/// The flag rows of a help text: at most 65, reserved and repeated options left out.
FlagRows parse_help(std::string_view help);
/// The program's standard output, or nothing (no program, no output, a time-out).
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args);
/// The harness found on the search path's absolute directories (never the working directory).
std::optional<std::filesystem::path> harness_program(std::string_view harness);

/// The capture of one harness: the cache when it holds this version, else the
/// parsed help (cached when it gave rows); nothing when the harness answered nothing.
std::optional<FlagRows> capture(const std::string& harness);

/// Starts a capture when the open composer's chosen harness has none: `spawn`
/// runs `capture` off the loop and hands back its result to `land`.
void kick(agent_launcher::LauncherApp& app, const std::function<void(std::string)>& spawn);
/// Applies a capture result to the open composer; a result for another harness is dropped.
void land(agent_launcher::LauncherApp& app, const std::string& harness, std::optional<FlagRows> rows);

}  // namespace jiv::client::harness_flags
