#pragma once
// The parsed arguments of `pr-heal`, copied whole (with another working
// directory or deadline) for each root and pull request a pass works on, and
// the places heal keeps its journal, tasks and pid file.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::heal {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string gh = "gh";
  std::string git = "git";
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> roots;
  std::string bin_dir;
  std::string claims_root;
  std::string events_file;
  std::optional<std::string> pr;
  std::optional<Clock::time_point> deadline;
  bool apply = false, all = false, playbook = false, dry_run = false, detach = false, status = false, armed = false;
};

/// The process's working directory ("." when it cannot be read).
std::filesystem::path current_dir();

/// The arguments after the verb word, or "{flag} needs a value" / "unknown flag: {arg}".
Result<Args, std::string> parse_args(std::span<const std::string> words);

/// The usage line printed after an argument error.
inline constexpr std::string_view kUsage =
    "usage: pr-heal <pr> [--apply] | --all [--apply] [--dry-run] | --playbook | --status\n";

/// A program of the system: the bare name without a binary directory, else the
/// directory joined with it.
std::string seam_bin(const std::string& bin_dir, const std::string& name);

/// The heal journal: the --events-file value, else events.jsonl beside the
/// agents home, else ".jiv/events.jsonl".
std::filesystem::path journal_path(const std::string& events_file);
/// The journal's directory ("." when it has none).
std::filesystem::path events_dir(const std::string& events_file);
/// The fleet task store beside the journal.
std::filesystem::path questions_store(const std::string& events_file);
/// "heal/pr-heal.pid" under the journal's directory.
std::filesystem::path heal_pid_file(const std::string& events_file);

/// How long one remedy command may run: 300 s, or the time left before the
/// deadline within 1 s and 300 s.
std::chrono::nanoseconds command_timeout(const Args& a, Clock::time_point now = Clock::now());

/// Where a heal run prints.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

}  // namespace jiv::heal
