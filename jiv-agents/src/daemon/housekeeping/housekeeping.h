#pragma once
// The fleet arms' housekeeping job, started on every tick unless the last one is
// still running: the worktree sweep of the registry's repositories, the merge
// clean-up consumer, then the daily reclaim.

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/housekeeping/worktree_sweep.h"

namespace jiv::daemon {
struct Ctx;
struct Emitter;
}

namespace jiv::housekeeping {

/// One housekeeping job over the context's agents home.
void run_arm(const daemon::Ctx& ctx);

/// The worktree sweep over `repos`, each repository's mode chosen by a report-only
/// run of the clean-up command whose output then serves as that mode's run.
uint64_t sweep_repos(const std::filesystem::path& agents_home, const daemon::Emitter& emitter, int64_t now,
                     const std::vector<std::string>& repos);

/// The worktree clean-up command's arguments for one mode.
std::vector<std::string> cleanup_args(bool apply);

/// Runs the clean-up command in `repo` with JIV_AGENTS_HOME set to `agents_home`.
daemon::worktree_sweep::SweepRunOutput run_cleanup(const std::filesystem::path& agents_home, const std::string& repo,
                                                   bool apply);

}  // namespace jiv::housekeeping
