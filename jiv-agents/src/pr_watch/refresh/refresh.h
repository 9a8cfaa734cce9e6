#pragma once
// The PR watcher's launchd agent ("local.jiv.pr-watcher"): its plist, the
// bounce that re-registers an agent of the user's GUI domain, and the refresh
// that writes the plist when it changed and bounces the agent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::pr_watch::refresh {

/// A refresh's or a bounce's outcome: its text and code (0 done, 1 failed, 2 usage).
struct LeafOutput {
  std::string text;
  int code = 0;
};

/// The watcher plist's template (58 lines) with its placeholders.
extern const std::string_view kPlistTemplate;

/// `s` with every occurrence of `from` replaced by `to`, left to right; a
/// replacement is not searched again.
std::string replace_all(std::string s, std::string_view from, std::string_view to);

/// `s` with "&", "<", ">", the double quote and the apostrophe escaped, in that order.
std::string xml_escape(std::string_view s);

/// The launchd agent's PATH for `program`: its directory when it names one,
/// then cargo's, the user's and the system's program directories, each once.
std::string default_agent_path(std::string_view program);

/// `path` without empty pieces, with the user's `.local/bin` and Homebrew's added when missing.
std::string augment_path(std::string_view path);

/// The filled template, placeholders replaced one after another in the refresh's order.
std::string render_plist(const std::filesystem::path& launch_agents_dir, std::string_view program,
                         const std::optional<std::string>& path_override, std::int64_t interval);

/// Writes `content` to `path` only when the file's bytes differ; whether it changed.
Result<bool, std::string> write_if_changed(const std::filesystem::path& path, std::string_view content);

/// `launchctl` with `args` under the child limit: (exit code, timed out); -1 when it cannot run.
std::pair<int, bool> run_launchctl_timed(const std::vector<std::string>& args);

/// A program's standard output after a clean exit under the child limit; empty otherwise.
std::string stdout_of(const std::string& program, const std::vector<std::string>& args);

/// The age in seconds of a `ps -o etime=` text ([days-][hours:]minutes:seconds).
std::optional<std::int64_t> etime_seconds(std::string_view text);

/// Records who asked for a bounce: the record file (not for a deferral) and a
/// `pr_watch_bounce` event in `state_root`. Never fails.
void record_bounce(std::string_view caller, bool deferred, const std::filesystem::path& state_root);

/// Re-registers `label` in the user's GUI domain from `plist`: boot out,
/// bootstrap (four tries), kickstart when `kick`. With `check_tick` a young
/// tick of the watcher defers it.
LeafOutput bounce(const std::filesystem::path& plist, std::string_view label, bool kick, bool check_tick,
                  std::string_view caller, const std::filesystem::path& state_root);

/// `pr-watch refresh` over the words after "refresh".
LeafOutput leaf_output(std::span<const std::string> args);

}  // namespace jiv::pr_watch::refresh
