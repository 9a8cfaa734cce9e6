/*
 * Runs the timed job as a chain in which a failed step does not stop the next: the narrowed pass,
 * the release of lapsed mail holds, then the park sweeps. The tidy reads the registry afresh after
 * the pass, so it works from the rows as the pass left them. The clock reader and the release are
 * handed in, which keeps the choice of holds apart from the hold store.
 */
#include "daemon/reconcile/liveness_timer.h"

#include "daemon/reconcile/handler.h"
#include "daemon/reconcile/pass.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_conversation.h"
#include "mail/inject/mail_gate.h"
#include "pr_watch/park/park.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::liveness_sweep {

std::vector<std::string> lapsed_hold_handles(const state::Registry& reg, Instant now, const ClockReader& clock) {
  const Instant cutoff = now - kHoldGrace;
  std::vector<std::string> out;
  for (const auto& row : reg.agents) {
    if (!row.delivery_policy || *row.delivery_policy != "bus-only" || !row.harness_session_id) continue;
    const std::string& sid = *row.harness_session_id;
    std::optional<mail_hold::Clock> found;
    // The first address with a clock settles the row, even if that clock is open or still running;
    // later addresses are not asked.
    for (const auto& key : mail_hold::gate_clock_addresses(sid, sid))
      if ((found = clock(key))) break;
    // The comparison is strict: an until exactly 60 seconds ago is not lapsed, one 61 seconds ago
    // is. A clock without an until does not lapse.
    if (!found || !found->until || !(*found->until < cutoff)) continue;
    // The prefix test is case-sensitive: ses_AbCdEf keeps its case, while SES_AbCd is lowered to
    // ses_abcd.
    if (sid.size() >= 4 && sid.starts_with("ses_")) {
      out.push_back(sid);
    } else {
      std::string lower = sid;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(lower));
    }
  }
  return out;
}

void tidy_lapsed_holds(const paths::AgentsHome& home, Instant now, const ClockReader& clock, const Release& release) {
  const auto registry = home.registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return;
  for (const auto& handle : lapsed_hold_handles(decoded->registry, now, clock)) release(handle);
}

void run_job(const paths::AgentsHome& home, const std::function<Result<void, std::string>()>& pass,
             const ClockReader& clock, const Release& release) {
  // The pass journals its own failure; the holds are tidied all the same.
  (void)pass();
  tidy_lapsed_holds(home, time_text::now(), clock, release);
}

ParkCounts sweep_park_roots(const std::vector<std::string>& roots) {
  ParkCounts sum;
  for (const auto& root : roots) {
    auto ctx = pr_park::Ctx::live(root, pr_park::Paths::resolve(root));
    // Without a repository the sweep would settle only keyless entries.
    if (ctx.slug.empty()) continue;
    auto counts = pr_park::sweep(ctx);
    if (!counts) continue;
    sum.unparked += counts->unparked;
    sum.handled += counts->handled;
    sum.total += counts->total;
  }
  return sum;
}

void run_arm(const daemon::Ctx& ctx) {
  const daemon::Emitter emitter{ctx.home.events_jsonl(), "daemon"};
  const auto prober = reconcile::sweep_prober(ctx);
  run_job(
      ctx.home,
      [&]() -> Result<void, std::string> {
        // The true flag makes the pass leave out late binds, team revivals and the roster progress
        // refresh.
        auto r = reconcile::run_reconcile_sweep(ctx.home, emitter, prober, true);
        if (!r) return Err(r.error());
        return {};
      },
      [](const std::string& key) { return mail_hold::read_clock(key); },
      [](const std::string& handle) { mail_hold::spawn_release_timer(handle); });
  (void)sweep_park_roots(worktree_take::registry_repo_roots(ctx.home.path()));
}

}  // namespace jiv::liveness_sweep
