/*
 * Gates, runs and journals the arm's periodic work. maybe_tick decides under a mutex whether a
 * task may start, run_task does the pass and then the fold, and combine merges both results into
 * the one row that emit_tick_row journals. The in-flight flag and the fold timer are shared with
 * the running task, so they outlast the call that started it.
 */
#include "mail/notice_pass/notice_arm.h"

#include <thread>

#include "base/text/text.h"
#include "daemon/arms/arm_rows.h"
#include "home/paths/paths.h"

namespace jiv::notice_route::pass {

namespace fs = std::filesystem;

ArmTick combine(const Result<PassOutcome, std::string>& pass,
                const std::pair<std::uint64_t, std::optional<std::string>>& fold) {
  PassOutcome p;
  if (pass) {
    p = *pass;
  } else {
    p.skip_reason = "unreadable";
    p.detail = std::string(text::first_code_points(pass.error(), 160));
  }
  ArmTick out;
  out.count = p.notified + fold.first;
  out.detail = fold.second ? p.detail + "; fold: " + *fold.second : p.detail;
  // A reason goes only with a row that counted nothing, and the pass's reason wins over the fold's
  // note.
  if (out.count == 0) out.skip_reason = p.skip_reason ? p.skip_reason : fold.second;
  return out;
}

void NoticeArm::maybe_tick(const fs::path& home, std::chrono::steady_clock::time_point now,
                           const std::function<void(std::function<void()>)>& spawn, const ArmTask& task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (last_run_ && now - *last_run_ < kArmPeriod) return;
  // A running task keeps the last run, so the first tick after it ends starts the next.
  if (in_flight_->exchange(true)) return;
  last_run_ = now;
  // The job holds its own shared references because a detached thread may outlive the arm. spawn
  // is called with mu_ held, so a job run inline must not call maybe_tick on the same arm.
  spawn([flag = in_flight_, timer = fold_timer_, workspace = workspace_, home, task] {
    // Resets the flag however the task ends; left set, it would keep the gate shut.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{*flag};
    task(home, workspace, timer);
  });
}

void NoticeArm::maybe_tick(const fs::path& home) {
  maybe_tick(home, std::chrono::steady_clock::now(),
             [](std::function<void()> job) { std::thread(std::move(job)).detach(); }, run_task);
}

NoticeArm& daemon_notice_arm(const fs::path& workspace) {
  // The one arm of the daemon process; its gate, flag and fold timer live as long as the daemon.
  static NoticeArm arm(workspace);
  return arm;
}

void run_task(const fs::path& home, const fs::path& workspace, const FoldTimer& timer) {
  const auto pass = run_pass(home, workspace);
  const auto fold = maybe_fold(timer, home, workspace);
  const ArmTick tick = combine(pass, fold);
  emit_tick_row(home, tick.count, tick.skip_reason, tick.detail);
}

void emit_tick_row(const fs::path& home, std::uint64_t count, const std::optional<std::string>& skip_reason,
                   const std::string& detail) {
  daemon_arms::journal_tick(paths::AgentsHome::at(home), "notice_route", count, skip_reason, detail,
                            static_cast<std::uint64_t>(kArmPeriod.count()));
}

}  // namespace jiv::notice_route::pass
