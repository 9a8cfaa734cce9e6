#pragma once
// The PR watcher's installation: the plist as the install side renders it,
// the interactive install, the legacy agents' retirement and the heal line.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pr_watch/refresh/refresh.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::install {

using refresh::augment_path;
using refresh::xml_escape;

using status::kPlistName;

/// The watcher's plist for `program` and `interval`, the placeholders replaced
/// in the install side's order ({plist_path} last).
std::string render_plist(const std::filesystem::path& launch_agents_dir, std::string_view program, std::int64_t interval);

/// A given interval of 1 or more, else `pr_watch.interval_seconds` of `cwd` when 1 or more, else 600.
std::int64_t resolve_interval(std::int64_t given, const std::filesystem::path& cwd);

/// `launchctl` with `words` under a 10 s limit: (exit code, timed out); -1 when it cannot run.
std::pair<int, bool> run_launchctl_timed(const std::vector<std::string>& words);

/// Boots out and removes each legacy per-repository post-merge agent; one report line each.
std::vector<std::string> retire_legacy_postmerge_agents(const std::filesystem::path& launch_agents_dir);

/// The heal status line for `cwd`'s `auto_heal.enabled`, without a line feed.
std::string heal_status_line(const std::filesystem::path& cwd);

/// The interactive install: the plist shown, a confirmation read from `in`,
/// the plist written, the agent bounced when `activate`; 0, or 1 when aborted,
/// declined or the plist cannot be written.
int install_verb(const std::filesystem::path& launch_agents_dir, std::string_view program, std::int64_t interval,
                 bool dry_run, bool activate, const std::filesystem::path& cwd, std::FILE* in, std::FILE* out,
                 std::FILE* err);

}  // namespace jiv::pr_watch::install
