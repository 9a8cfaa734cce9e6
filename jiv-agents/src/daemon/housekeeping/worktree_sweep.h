#pragma once
// The periodic clean-up of merged worktrees: at most every six hours (a stamp in
// the agents home), each repository gets a mode, its clean-up command is run, and
// its one-line summary is journaled as `worktree_sweep`. The caller supplies the
// repositories and how a mode is chosen and the command run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jiv::daemon {
struct Emitter;
}

namespace jiv::daemon::worktree_sweep {

inline constexpr int64_t kPeriodSecs = 21600;

struct WorktreeSweepCounts {
  uint64_t eligible = 0;
  uint64_t kept = 0;
  uint64_t dirty = 0;
  std::optional<uint64_t> enumerated;
  std::optional<uint64_t> judged;
  bool operator==(const WorktreeSweepCounts&) const = default;
};

struct SweepRunOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> exit_code;  ///< none when the child did not exit normally or never started
};

struct SweepDecisionError {
  std::string message;
  std::optional<int32_t> exit_code;
};

/// Apply mode (true, "apply-orders") or report only (false), or why none could be chosen.
using Decide = std::function<std::variant<bool, SweepDecisionError>(const std::string& repo)>;
using Run = std::function<SweepRunOutput(const std::string& repo, bool apply)>;

/// The stamp file in the agents home.
std::filesystem::path stamp_path(const std::filesystem::path& agents_home);

/// Runs the sweep when due; the number of repositories journaled with a readable summary.
uint64_t worktree_sweep(const std::filesystem::path& agents_home, const Emitter& emitter, int64_t now,
                        const std::vector<std::string>& repos, const Decide& decide, const Run& run);

/// The counts of the first "Summary:" line of `text`, or none.
std::optional<WorktreeSweepCounts> parse_worktree_sweep(std::string_view text);

}  // namespace jiv::daemon::worktree_sweep
