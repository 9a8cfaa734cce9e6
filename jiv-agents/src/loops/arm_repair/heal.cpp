/*
 * Runs one self-heal pass over the arm statuses and stuck-work findings and returns a short note
 * of what it did. Control goes from the claim release through the pause check to the repairs; a
 * repair is first recorded in the notice store, then handed as a verb to the caller's runner. With
 * a root bound to it, run_repair can be that runner: it turns the verb into an in-process refresh
 * or a detached child. The store is what lasts between passes, so it decides whether a repair runs
 * again.
 */
#include "loops/arm_repair/heal.h"

#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/notice_store.h"
#include "home/paths/paths.h"
#include "os/pty_child/pty_child.h"
#include "pr_watch/refresh/refresh.h"

namespace jiv::arm_repair {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrWatcher = "launchd:local.jiv.pr-watcher";
constexpr std::uint64_t kInstallBucketSecs = 21600;

// Released only when the store still holds the claim for the finding's holder,
// the claim names a pid and that pid is gone: a holder that only looks dead
// keeps its claim.
bool release_dead_holder(const stuck_work::Finding& f) {
  // A finding without a key, holder or root names no claim that can be checked, so it is refused
  // here and heal counts it as skipped.
  if (!f.key || !f.holder || !f.repo_root) return false;
  const std::optional<fs::path> root = fs::path(*f.repo_root);
  auto [state, record] = claims::status(*f.key, root);
  (void)state;
  // The finding may be older than the store. Comparing holders again keeps a claim that someone
  // else has taken since.
  if (!record || record->holder != *f.holder || !record->pid) return false;
  if (claims::probe_pid(*record->pid).kind != claims::PidProbe::Kind::Gone) return false;
  return claims::release(*f.key, *f.holder, root, std::nullopt).has_value();
}

// One arm with any of these causes is enough to pause the whole pass, since heal asks with any_of.
bool paused(const tick_ledger::ArmStatus& s) {
  return s.cause == "fleet_stop" || s.cause == "loops_paused" || s.cause == "fleet_stop_unavailable";
}

// Starts a child in `cwd` with every stream on the null device and hands it to
// a waiter thread, so it never lingers as a zombie; false when it cannot start.
bool start_reaped(const std::string& program, std::vector<std::string> args, const fs::path& cwd) {
  pty_child::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  Result<pid_t, pty_child::OsError> pid = [&] {
    // The lock covers the spawn alone and is dropped when the lambda returns, so waiting for the
    // child never holds it.
    std::lock_guard<std::mutex> hold(pty_child::fork_lock());
    return pty_child::spawn_detached(cmd, pty_child::DetachedErr::null);
  }();
  if (!pid) return false;
  // The pid is copied in because the detached thread outlives this frame. A signal that interrupts
  // waitpid restarts the wait; any other error ends the thread.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

std::string heal(const std::vector<tick_ledger::ArmStatus>& statuses, const std::vector<stuck_work::Finding>& findings,
                 bool enabled, const fs::path& store, std::uint64_t now, std::uint64_t threshold_s,
                 const RepairRunner& run) {
  if (!enabled) return "heal=off";
  std::vector<std::string> notes;
  std::uint64_t released = 0, skipped = 0;
  for (const auto& f : findings) {
    if (f.kind != "dead_holder") continue;
    if (release_dead_holder(f))
      ++released;
    else
      ++skipped;
  }
  if (released > 0) notes.push_back("dead_holder:" + std::to_string(released));
  if (skipped > 0) notes.push_back("skipped:" + std::to_string(skipped));
  // The notes gathered so far are dropped here: a pass that released a claim while paused still
  // answers just "heal=paused".
  if (std::any_of(statuses.begin(), statuses.end(), paused)) return "heal=paused";

  const auto stand_down = std::count_if(statuses.begin(), statuses.end(), [](const tick_ledger::ArmStatus& s) {
    return s.starved || (s.arm_key && s.arm_value && *s.arm_value == "false");
  });
  if (stand_down > 0) notes.push_back("stand_down:" + std::to_string(stand_down));

  std::vector<std::string> candidates;
  for (const auto& s : statuses)
    if (s.scheduler == kPrWatcher &&
        (s.cause == "launchd_foreign_plist" || s.cause == "scheduler_down" || s.cause == "tick_overdue") && s.age_s &&
        *s.age_s >= threshold_s)
      candidates.push_back(s.arm + "@" + s.last_ts.value_or("never"));
  std::sort(candidates.begin(), candidates.end());
  // The token is the sorted list of arm@last_ts, so input order does not matter, while a new tick
  // or another arm joining makes it a new situation and allows another refresh.
  if (!candidates.empty()) {
    std::string token;
    for (std::size_t i = 0; i < candidates.size(); ++i) token += (i ? "," : "") + candidates[i];
    if (operator_notice::mark_once(store, "self_heal:refresh", token))
      notes.push_back(run("refresh") ? "refresh:ok" : "refresh:failed");
  }

  // The stale_build test comes first so that a pass without one does not use up the bucket.
  // Dividing by 21600 gives one install per six hours: 129599 falls in bucket 5, 129600 in bucket
  // 6.
  if (std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.cause == "stale_build"; }) &&
      operator_notice::mark_once(store, "self_heal:install", std::to_string(now / kInstallBucketSecs)))
    notes.push_back(run("install") ? "install:spawned" : "install:failed");

  std::vector<tick_ledger::UnmeasuredRetry> retries;
  for (const auto& s : statuses) retries.insert(retries.end(), s.retries.begin(), s.retries.end());
  // Stamps are compared as text, so they need one fixed-width UTC form to sort by time. Equal
  // stamps keep the order of the arms.
  std::stable_sort(retries.begin(), retries.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  for (const auto& r : retries)
    if (operator_notice::mark_once(store, "self_heal:advance:" + r.project, r.ts))
      notes.push_back("advance:" + r.project + (run("advance:" + r.project) ? ":spawned" : ":failed"));

  if (notes.empty()) return "heal=0";
  std::string out = "heal=";
  for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? "," : "") + notes[i];
  return out;
}

bool run_repair(const std::string& verb, const fs::path& root) {
  if (verb == "refresh") return pr_watch::refresh::leaf_output({}).code == 0;
  if (verb == "install") {
    const auto repo = paths::canonical_repo_root(root);
    if (!repo) return false;
    return start_reaped(scrape::jiv_bin(), {"doctor", "update"}, *repo);
  }
  if (verb.rfind("advance:", 0) == 0) {
    // The 8 is the length of "advance:". Both an empty project and "-" pass the check below and
    // lead to a call without --project.
    const std::string project = verb.substr(8);
    if (project != "-" && !project.empty() && project.front() == '-') return false;
    const auto repo = paths::canonical_repo_root(root);
    if (!repo) return false;
    std::vector<std::string> args{"backlog", "advance"};
    if (!project.empty() && project != "-") {
      args.push_back("--project");
      args.push_back(project);
    }
    for (const char* a : {"--source", "ac", "--json"}) args.emplace_back(a);
    // True means the child was started; its exit status is reaped but not reported.
    return start_reaped(scrape::jiv_py(), std::move(args), *repo);
  }
  return false;
}

}  // namespace jiv::arm_repair
