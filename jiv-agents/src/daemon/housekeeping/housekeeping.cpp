/*
 * Wires the worktree sweep to the real clean-up command and runs it before the daily reclaim. For
 * each repository the sweep asks `decide` for a mode, which takes a report-only run, and then
 * calls `run`. `run` hands back that report or starts a second, applying run. The two callbacks
 * share the map of kept reports, so they depend on being called in that order.
 */
#include "daemon/housekeeping/housekeeping.h"

#include <map>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "evidence/scrape/scrape.h"
#include "home/reclaim/daily.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/cleanup/worktree_take.h"

namespace jiv::housekeeping {

namespace fs = std::filesystem;
namespace ws = daemon::worktree_sweep;

namespace {

// The clean-up command has no deadline of its own; this only keeps one wedged run
// from holding every later housekeeping job for ever.
constexpr uint64_t kCleanupSecs = 3600;

}  // namespace

std::vector<std::string> cleanup_args(bool apply) {
  std::vector<std::string> args = {"agents", "workspace", "worktree", "cleanup", "--merged"};
  if (apply) args.emplace_back("--apply");
  return args;
}

namespace {

// Keeps a command that never started apart from one that ran and left no exit code; in `out` alone
// both have an empty `exit_code`.
struct CleanupRun {
  ws::SweepRunOutput out;
  std::optional<std::string> start_error;  ///< the command could not be started
};

CleanupRun run_cleanup_checked(const fs::path& agents_home, const std::string& repo, bool apply) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), cleanup_args(apply));
  cmd.cwd = fs::path(repo);
  cmd.env["JIV_AGENTS_HOME"] = agents_home.string();
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), kCleanupSecs);
  CleanupRun run;
  if (!r) {
    run.start_error = r.error().message();
    // Stored here too, because `run_cleanup` drops `start_error` and its callers would lose the
    // reason.
    run.out.stderr_text = *run.start_error;
    return run;
  }
  run.out.stdout_text = text::utf8_lossy(r->out);
  run.out.stderr_text = text::utf8_lossy(r->err);
  // The code of a timed-out run is withheld, so the sweep cannot take its partial output for a
  // finished summary.
  if (auto code = r->exit_code(); code && !r->timed_out) run.out.exit_code = *code;
  return run;
}

}  // namespace

ws::SweepRunOutput run_cleanup(const fs::path& agents_home, const std::string& repo, bool apply) {
  return run_cleanup_checked(agents_home, repo, apply).out;
}

uint64_t sweep_repos(const fs::path& home, const daemon::Emitter& emitter, int64_t now,
                     const std::vector<std::string>& repos) {
  // Report-only output kept by the mode choice, so that mode runs the command once.
  std::map<std::string, ws::SweepRunOutput> kept;
  // Only a failed start is an error here. A report with 2 eligible worktrees chooses apply; 0
  // eligible or an unreadable summary chooses report only, and the sweep then journals that same
  // report.
  ws::Decide decide = [&](const std::string& repo) -> std::variant<bool, ws::SweepDecisionError> {
    CleanupRun report = run_cleanup_checked(home, repo, false);
    if (report.start_error) return ws::SweepDecisionError{*report.start_error, std::nullopt};
    auto counts = ws::parse_worktree_sweep(report.out.stdout_text);
    const bool apply = counts && counts->eligible > 0;
    // The move must come after the counts are parsed, as it empties `report.out`.
    kept[repo] = std::move(report.out);
    return apply;
  };
  ws::Run run = [&](const std::string& repo, bool apply) {
    if (!apply) {
      auto it = kept.find(repo);
      if (it != kept.end()) {
        ws::SweepRunOutput out = std::move(it->second);
        // A kept report serves one call; without one, the command is run afresh.
        kept.erase(it);
        return out;
      }
    }
    return run_cleanup(home, repo, apply);
  };
  // The callbacks hold references to `kept` and the parameters, which is sound because they are
  // called before this returns.
  return ws::worktree_sweep(home, emitter, now, repos, decide, run);
}

void run_arm(const daemon::Ctx& ctx) {
  const fs::path home = ctx.home.path();
  // Read once, so the due check and the new stamp use the same time.
  const int64_t now = static_cast<int64_t>(time_text::unix_secs_or_zero(time_text::now()));
  sweep_repos(home, ctx.emitter, now, worktree_take::registry_repo_roots(home));
  // The merge clean-up consumer runs here once merge clean-up requests exist.
  reclaim::maybe_run_daily(home);
}

}  // namespace jiv::housekeeping
