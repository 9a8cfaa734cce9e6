#include "daemon/fleet_arms/fleet_arms.h"

#include "arms/arm_watch/arm_watch.h"
#include "arms/burn_watch/burn_pass.h"
#include "arms/codex_watch/codex_watch_arm.h"
#include "arms/first_check/first_check_arm.h"
#include "arms/fleet_page/fleet_page_arm.h"
#include "arms/help_router/help_router_arm.h"
#include "arms/lead_eval/lead_eval_arm.h"
#include "arms/lead_wake/lead_wake.h"
#include "arms/merge_close/merge_close.h"
#include "arms/question_sweep/question_sweep_arm.h"
#include "arms/rundown/rundown_arm.h"
#include "arms/watch_expiry/watch_expiry_arm.h"
#include "daemon/arms/backlog_share_arm.h"
#include "daemon/arms/lease_heartbeat.h"
#include "daemon/arms/mail_arm.h"
#include "daemon/arms/slot_cutover.h"
#include "daemon/arms/worker_wake_arm.h"
#include "daemon/fleet_arms/worktree_step.h"
#include "daemon/machine_watch/tick.h"
#include "daemon/provider_cap/lanes.h"
#include "daemon/reap/retirement_arm.h"
#include "daemon/reconcile/liveness_timer.h"
#include "daemon/sandbox_ingest/sandbox_ingest.h"
#include "daemon/scrape_sweep/scrape_sweep.h"
#include "daemon/sweeps/sweeps.h"
#include "daemon/terminal_stop/terminal_stop_sweep.h"
#include "daemon/tool_activity/tool_activity.h"
#include "mail/notice_pass/notice_arm.h"
#include "needs/attention_arm/arm.h"

namespace jiv::daemon {

std::vector<Arm> fleet_arms_for(const std::shared_ptr<gc::RetireIntervalCell>& retire_cell) {
  // One line per arm, {"name", std::chrono::seconds(period), body}, in the
  // fixed order of the tick. An arm that has not landed has no line, never one
  // that does nothing; a line with period 0 runs on every tick it is idle, its
  // sweep keeping its own period in a stamp file or its own state.
  return {
      {"scrape", std::chrono::seconds(0), scrape::run_arm},
      // Waits one retire interval from the start; each sweep stores the next.
      {"retirement", gc::kDefaultRetireInterval,
       [retire_cell](const Ctx& ctx) {
         gc::maybe_retirement_sweep(gc::production_inputs(ctx.home, ctx.options.workdir, retire_cell));
       },
       true,
       [retire_cell] { return gc::retire_interval_snapshot(*retire_cell); }},
      {"worktree_sweep", std::chrono::seconds(0), fleet_arms::run_worktree_step},
      // The arm gates itself: a tick at most every 300 s on a worker of its own,
      // never two at once.
      {"machine_watch", std::chrono::seconds(0),
       [](const Ctx& ctx) { machine_watch::arm::maybe_tick(machine_watch::arm::daemon_arm(), ctx.home); }},
      {"merge_close", merge_close::kPeriod, merge_close::run_arm},
      {"rundown", rundown::arm::kPeriod, rundown::arm::run_arm},
      {"lead_eval", lead_eval::arm::kPeriod, [](const Ctx& ctx) { lead_eval::arm::run_arm(ctx); }},
      {"fleet_page", fleet_page::arm::kPeriod, fleet_page::arm::run_arm},
      {"arm_watch", arm_watch::kPeriod, arm_watch::run_arm},
      {"provider_cap", provider_cap::lanes::kPeriod, provider_cap::lanes::run_arm},
      {"slot_cutover", slot_cutover::kPeriod, slot_cutover::run_arm},
      // The arm gates itself (a visit during a pass moves its last run and warns of an overrun).
      {"attention", std::chrono::seconds(0),
       [](const Ctx& ctx) { attention_arm::pass::daemon_arm(ctx.options.workdir).maybe_tick(ctx.home.path()); }},
      {"burn_watch", burn_watch::arm::kPeriod, burn_watch::arm::run_arm},
      {"watch_expiry", watch_expiry::arm::kPeriod, watch_expiry::arm::run_arm},
      {"codex_watch", codex_watch::arm::kPeriod, codex_watch::arm::run_arm},
      {"lead_wake", lead_wake::kPeriod, lead_wake::run_arm},
      {"worker_wake", worker_wake_arm::kPeriod, worker_wake_arm::run_arm},
      // The arm gates itself: a running pass holds later ticks without moving its last run.
      {"notice_route", std::chrono::seconds(0),
       [](const Ctx& ctx) {
         notice_route::pass::daemon_notice_arm(ctx.options.workdir).maybe_tick(ctx.home.path());
       }},
      // It gates itself, its last start moving even on a tick a long sweep skips.
      {"help_router", std::chrono::seconds(0), help_router::arm::run_arm},
      {"first_check", first_check::arm::kPeriod, first_check::arm::run_arm},
      {"lease_heartbeat", lease_heartbeat::kPeriod, lease_heartbeat::run_arm},
      {"backlog_share", backlog_share_arm::kPeriod, backlog_share_arm::run_arm},
      // Its period is the configured pull interval, read afresh on each tick,
      // so its line runs every tick and the body paces itself.
      {"mail_arm", std::chrono::seconds(0), mail_arm::run_arm},
      {"liveness_sweep", std::chrono::seconds(60), liveness_sweep::run_arm, true},
      {"tool_activity", std::chrono::seconds(5), tool_activity::run_arm, true},
      {"terminal_stop", std::chrono::seconds(0), terminal_stop_sweep::run_arm},
      // Their stamp files keep their periods across restarts, so their lines run every tick.
      {"stale", std::chrono::seconds(0), sweeps::run_stale_arm},
      {"park", std::chrono::seconds(0), sweeps::run_park_arm},
      // Its stamp file keeps its hour across restarts, so its line runs every tick.
      {"sandbox_ingest", std::chrono::seconds(0), daemon::sandbox_ingest::run_arm},
      // Its stamp file keeps its six hours across restarts; a failed pass runs again next tick.
      {"question_sweep", std::chrono::seconds(0), question_sweep::arm::run_arm},
  };
}

const std::vector<Arm>& fleet_arm_table() {
  static const std::vector<Arm> arms = fleet_arms_for(std::make_shared<gc::RetireIntervalCell>());
  return arms;
}

FleetArms::FleetArms(const DaemonOptions& options)
    : FleetArms(options, fleet_arms_for(gc::seed_retire_interval_cell(options.workdir))) {}

FleetArms::FleetArms(const DaemonOptions&, std::vector<Arm> arms, std::chrono::steady_clock::time_point created) {
  for (auto& a : arms)
    slots_.push_back(
        Slot{a, std::make_unique<arm_gate::Gate>(a.waits_first_period ? std::optional(created) : std::nullopt)});
}

void FleetArms::tick(const std::shared_ptr<const Ctx>& ctx, const std::function<void(std::function<void()>)>& spawn) {
  tick_at(std::chrono::steady_clock::now(), ctx, spawn);
}

void FleetArms::tick_at(std::chrono::steady_clock::time_point now, const std::shared_ptr<const Ctx>& ctx,
                        const std::function<void(std::function<void()>)>& spawn) {
  for (auto& s : slots_) {
    auto started = s.gate->try_start(now, s.arm.period_now ? s.arm.period_now() : s.arm.period);
    if (!started) continue;
    auto guard = std::make_shared<arm_gate::Guard>(std::move(*started));
    auto body = s.arm.run;
    // The flag clears when the body ends however it ends, and also when the
    // job is dropped unrun.
    spawn([guard = std::move(guard), body, ctx]() {
      struct End {
        arm_gate::Guard& guard;
        ~End() { guard.finish(); }
      } end{*guard};
      body(*ctx);
    });
  }
}

}  // namespace jiv::daemon
