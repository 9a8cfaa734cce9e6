/*
 * Runs the `jiv` clean-up command in repository roots and feeds the results to the worktree sweep.
 * The sweep is given probe to choose a root's mode and execute to produce its output. The two
 * share one DryRunCache that lives for a single sweep_repos call, so the dry run that settles the
 * mode can also serve as the report. run_worktree_step gathers the roots once, sweeps them, passes
 * the same list to the merge request pass and ends with the daily reclaim.
 */
#include "daemon/fleet_arms/worktree_step.h"

#include <algorithm>

#include "arms/merge_reap/merge_reap_arm.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_guard_settings.h"
#include "daemon/context/context.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "home/reclaim/daily.h"
#include "journal/events/events.h"
#include "merge/reap/merge_reap.h"
#include "registry/cleanup/worktree_take.h"

namespace jiv::daemon::fleet_arms {

namespace fs = std::filesystem;
namespace ws = daemon::worktree_sweep;

namespace {

// The clean-up command has no deadline of its own; this only keeps one wedged
// run from holding the step, and so every later sweep, for ever.
constexpr uint64_t kCleanupSecs = 3600;

// Keeps a command that never started apart from one that ran without a usable exit code, since
// `out` has no exit code in either case.
struct CleanupRun {
  ws::SweepRunOutput out;
  std::optional<std::string> start_error;  ///< the command could not be started
};

CleanupRun run_cleanup(const fs::path& agents_home, const std::string& repo, bool apply) {
  bounded_cmd::Command cmd = cleanup_command(agents_home, repo);
  if (apply) cmd.args.emplace_back("--apply");
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), kCleanupSecs);
  CleanupRun run;
  if (!r) {
    run.start_error = r.error().message();
    // execute returns only `out`, so the reason must be copied here to reach its caller.
    run.out.stderr_text = *run.start_error;
    return run;
  }
  run.out.stdout_text = text::utf8_lossy(r->out);
  run.out.stderr_text = text::utf8_lossy(r->err);
  // A timed-out run leaves exit_code empty even if the process reported a code, so it cannot pass
  // for a finished one.
  if (auto code = r->exit_code(); code && !r->timed_out) run.out.exit_code = *code;
  return run;
}

}  // namespace

bounded_cmd::Command cleanup_command(const fs::path& agents_home, const fs::path& repo) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "workspace", "worktree", "cleanup", "--merged"});
  cmd.cwd = repo;
  cmd.env["JIV_AGENTS_HOME"] = agents_home.string();
  return cmd;
}

std::variant<bool, ws::SweepDecisionError> probe(const fs::path& agents_home, const std::string& repo,
                                                 DryRunCache& cache) {
  // A merged PR asked for its clean-up: its root is swept for real.
  if (merge_reap::arm::merge_cleanup_requested(paths::AgentsHome::at(agents_home), repo)) return true;
  CleanupRun dry = run_cleanup(agents_home, repo, false);
  if (dry.start_error) return ws::SweepDecisionError{*dry.start_error, std::nullopt};
  auto counts = ws::parse_worktree_sweep(dry.out.stdout_text);
  // Output without a readable summary chooses report only, just as a count of 0 does; "2 would
  // archive" chooses apply.
  const bool apply = counts && counts->eligible > 0;
  // Moved only after parsing, which reads the same text. The entry is stored in apply mode too,
  // where execute ignores it.
  cache[repo] = std::move(dry.out);
  return apply;
}

ws::SweepRunOutput execute(const fs::path& agents_home, const std::string& repo, bool apply, DryRunCache& cache) {
  if (!apply) {
    if (auto it = cache.find(repo); it != cache.end()) {
      ws::SweepRunOutput out = std::move(it->second);
      cache.erase(it);
      return out;
    }
  }
  return run_cleanup(agents_home, repo, apply).out;
}

uint64_t sweep_repos(const fs::path& home, const Emitter& emitter, int64_t now, const std::vector<std::string>& repos) {
  // Both callbacks below borrow this cache by reference, so they must not outlive this call.
  DryRunCache cache;
  ws::Decide decide = [&](const std::string& repo) { return probe(home, repo, cache); };
  ws::Run run = [&](const std::string& repo, bool apply) { return execute(home, repo, apply, cache); };
  return ws::worktree_sweep(home, emitter, now, repos, decide, run);
}

std::vector<std::string> sweep_roots(const fs::path& home) {
  // Registry order is kept. Request roots are compared as exact strings, so two spellings of one
  // path would stay two roots.
  std::vector<std::string> roots = worktree_take::registry_repo_roots(home);
  // A merged PR's clean-up request names its repository even once no agent
  // row of it is left.
  for (const auto& repo : merge_reap::merge_cleanup_sweep_roots(home))
    if (std::find(roots.begin(), roots.end(), repo.string()) == roots.end()) roots.push_back(repo.string());
  return roots;
}

void run_worktree_step(const Ctx& ctx) {
  const fs::path home = ctx.home.path();
  const int64_t now = static_cast<int64_t>(time_text::unix_secs_or_zero(time_text::now()));
  const std::vector<std::string> roots = sweep_roots(home);
  sweep_repos(home, ctx.emitter, now, roots);
  // Follows the sweep because probe reads the pending requests to choose apply mode.
  merge_reap::arm::consume_merge_cleanup_requests(ctx.home, roots,
                                                  events::EventEmitter(ctx.emitter.journal, ctx.emitter.source),
                                                  agents_config::retire_grace_secs(ctx.options.workdir));
  reclaim::maybe_run_daily(home);
}

}  // namespace jiv::daemon::fleet_arms
