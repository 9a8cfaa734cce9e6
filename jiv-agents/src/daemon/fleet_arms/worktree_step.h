#pragma once
// The tick's worktree-sweep step: the registry's repository roots swept by the
// `jiv` clean-up command (each root's mode chosen by a dry run whose output then
// serves as the report-only run), the merge reap pass, then the daily reclaim.
// Started on every tick unless the last one is still running; the sweep and the
// merge reap each keep their own period.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "daemon/housekeeping/worktree_sweep.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::daemon {
struct Ctx;
struct Emitter;
}  // namespace jiv::daemon

namespace jiv::daemon::fleet_arms {

/// The (not yet started) dry-run clean-up of one repository: `jiv agents
/// workspace worktree cleanup --merged` in `repo`, with JIV_AGENTS_HOME set to
/// `agents_home`; a run that archives appends "--apply".
bounded_cmd::Command cleanup_command(const std::filesystem::path& agents_home, const std::filesystem::path& repo);

/// The dry runs of one step, by repository root; private to the step's run.
using DryRunCache = std::map<std::string, worktree_sweep::SweepRunOutput>;

/// How one root is swept: apply when a pending merge clean-up request names it
/// or its dry run counts a worktree to archive, else report only (the dry run
/// kept in `cache`); why not when the dry run cannot start.
std::variant<bool, worktree_sweep::SweepDecisionError> probe(const std::filesystem::path& agents_home,
                                                             const std::string& repo, DryRunCache& cache);

/// Runs the clean-up of one root: with "--apply", or report only, which takes
/// the root's cached dry run when there is one instead of running it again.
worktree_sweep::SweepRunOutput execute(const std::filesystem::path& agents_home, const std::string& repo, bool apply,
                                       DryRunCache& cache);

/// The worktree sweep over `repos` with the probe and executor above; the
/// number of repositories journaled with a readable summary.
uint64_t sweep_repos(const std::filesystem::path& agents_home, const Emitter& emitter, int64_t now,
                     const std::vector<std::string>& repos);

/// The repositories the sweep walks: the registry's roots, then the main
/// checkouts that merge clean-up requests name.
std::vector<std::string> sweep_roots(const std::filesystem::path& agents_home);

/// One run of the step over the context's agents home: its sweep roots swept,
/// the merge clean-up requests of those roots carried out, then the daily reclaim.
void run_worktree_step(const Ctx& ctx);

}  // namespace jiv::daemon::fleet_arms
