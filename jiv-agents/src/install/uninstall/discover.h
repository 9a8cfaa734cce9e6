#pragma once
// Finding what the product put on the machine, before anything is changed: a fixed
// list of places read in a fixed order, one item per thing found, each with the
// action that takes it away. Discovery only reads and asks; what cannot be read
// counts as absent, so it never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::uninstall {

namespace action {
/// Run a program; argv holds the program first.
struct RunCommand {
  std::vector<std::string> argv;
};
/// Boot a launchd agent out and remove its plist.
struct LaunchAgent {
  std::string label;
  std::filesystem::path plist;
};
/// Take the product's hooks out of a JSON settings file.
struct StripJsonHooks {
  std::filesystem::path path;
};
/// Take the product's block out of Codex's config.toml.
struct StripCodexConfig {
  std::filesystem::path path;
};
/// Take the build-directory exports out of a shell rc file.
struct StripRcExports {
  std::filesystem::path path;
};
/// Take the managed block out of the crontab.
struct StripCrontab {};
/// Remove a file or a whole directory.
struct RemovePath {
  std::filesystem::path path;
};
/// A daemon process as discovery saw it: its start time is kept so that a pid
/// reused while the user read the prompt is never signalled.
struct DaemonPid {
  uint32_t pid = 0;
  std::optional<uint64_t> start_time;
};
/// Stop the daemons.
struct StopDaemon {
  std::vector<DaemonPid> pids;
};
/// Stop every mux session server.
struct StopMux {};
}  // namespace action

/// What removal does to one item, in the order removal dispatches on them.
using Action = std::variant<action::RunCommand, action::LaunchAgent, action::StripJsonHooks, action::StripCodexConfig,
                            action::StripRcExports, action::StripCrontab, action::RemovePath, action::StopDaemon,
                            action::StopMux>;

/// One thing found: the name shown to the user and what removes it.
struct Item {
  std::string title;
  Action action;
};

/// The listing text of an action (how it is removed).
std::string how(const Action& a);

/// The listing printed before anything is asked.
std::string listing(const std::vector<Item>& items);

/// Every installed item, in discovery order.
std::vector<Item> discover();

/// The product's launchd agents (label, plist), sorted by label then path.
std::vector<std::pair<std::string, std::filesystem::path>> launch_agents();

/// The crontab's answer: none when there is no crontab, its text, or the listing's error.
struct CrontabListing {
  std::optional<std::string> text;
  std::optional<std::string> error;
};
/// `crontab -l`, with "no crontab" read as absent.
CrontabListing crontab_list();

/// Whether the agy plugin is in place.
bool agy_plugin_in();

/// The current user's processes whose full command line matches the extended
/// regular expression `pattern` (pid, command line), this process left out.
std::vector<std::pair<uint32_t, std::string>> processes(const std::string& pattern);

/// The first PATH entry holding a regular file `name` (links followed).
std::optional<std::filesystem::path> on_path(const std::string& name);

/// The directory the variable names when it is set and not empty, else `relative` under HOME.
std::filesystem::path env_dir(const char* variable, const char* relative);

/// An argument vector of owned texts.
std::vector<std::string> argv(std::initializer_list<const char*> words);

/// Runs a child to completion with standard input from the null device: its
/// standard output, or "{program}: {error}" / "`{command}` exited {code}: {detail}".
Result<std::string, std::string> run(const std::vector<std::string>& argv);

/// `run` with `input` written to the child's standard input.
Result<std::string, std::string> run_stdin(const std::vector<std::string>& argv, const std::string& input);

/// The pattern of the daemon processes discovery stops.
inline constexpr const char* kDaemonPattern = "(^|/)jiv-agents-daemon( |$)";
/// The pattern of any program of the product, for the leftover report.
inline constexpr const char* kAnyJivPattern = "(^|/)jiv[^/ ]*( |$)";

}  // namespace jiv::uninstall
