/*
 * Starts the sweep in its real, release and dry-run forms around shared run functions. Settlement
 * goes first because an open do row can hold a session that would otherwise retire. The real and
 * release forms write the settlement to the graph; the dry run instead wraps the graph reader so
 * that the sweep sees the planned result. What was settled is then copied into the returned
 * GcSummary.
 */
#include "gc/sweep/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/std_streams/std_streams.h"
#include "claims/verbs/reap.h"
#include "gc/phase_close/phase_close.h"
#include "gc/sweep/plan_settle.h"
#include "gc/sweep/stale_do.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"

namespace jiv::gc {
namespace {

using gc_sweep::GcSummary;

// Replaces both lists in the summary, so anything to be added to settle_refused has to be appended
// after this call.
void fold_settlement(GcSummary& s, const gc_sweep::Settlement& settled) {
  s.settled_do_rows.clear();
  for (const auto& row : settled.settled) s.settled_do_rows.push_back({row.node, row.harness, row.session_id});
  s.settle_refused = settled.failures;
}

// The real sweep around `run`, which runs the sweep proper once the rows are settled.
template <class Run>
GcSummary settled_sweep(const paths::AgentsHome& home, Run&& run) {
  // Both settlements must finish before run() so that the sweep reads the graph they leave behind.
  const gc_sweep::Settlement settled = gc_sweep::settle_stale_do_rows(home);
  const std::vector<phase_close::Failure> ship = phase_close::settle_ship_rows(home);
  GcSummary s = run();
  fold_settlement(s, settled);
  // Appended after the fold, which assigns settle_refused: in the other order the ship failures
  // would be lost.
  s.settle_refused.insert(s.settle_refused.end(), ship.begin(), ship.end());
  if (const std::uint64_t freed = claim_verbs::reap_dead_cargo_claims(); freed > 0)
    std_streams::err() << fmt::format("reap: freed {} build or run-slot claim(s) held by a dead cargo\n", freed);
  return s;
}

}  // namespace

GcSummary gc_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter, std::uint64_t retire_grace_secs,
                   std::uint64_t receipt_retain_days) {
  return settled_sweep(home, [&] {
    // The false marks a real run, where the dry run passes true, and nullopt means that no row is
    // named for release.
    return gc_sweep::run_with_release(home, emitter, retire_grace_secs, false, receipt_retain_days,
                                      gc_sweep::production_capabilities(home), std::nullopt);
  });
}

GcSummary gc_sweep_over(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                        std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days,
                        const gc_sweep::ReadRegistry& registry) {
  return settled_sweep(home, [&] {
    // This form takes the decision and the clock explicitly, ahead of the registry already read by
    // the caller.
    return gc_sweep::run_with_release_over(home, emitter, retire_grace_secs, false, receipt_retain_days,
                                           gc_sweep::production_capabilities(home), std::nullopt, gc::gc_decide,
                                           gc_sweep::sweep_now(), registry);
  });
}

GcSummary gc_sweep_release(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                           std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days,
                           const gc_sweep::Release& release) {
  // Ship rows are not settled and cargo claims are not reaped here, so settle_refused carries
  // do-row failures alone.
  const gc_sweep::Settlement settled = gc_sweep::settle_stale_do_rows(home);
  GcSummary s = gc_sweep::run_with_release(home, emitter, retire_grace_secs, false, receipt_retain_days,
                                           gc_sweep::production_capabilities(home), release);
  fold_settlement(s, settled);
  return s;
}

GcSummary gc_sweep_dry_run_using(const paths::AgentsHome& home, std::uint64_t retire_grace_secs,
                                 gc_sweep::SweepCapabilities caps, const additional_prs::PrStateReader& reader,
                                 const gc_sweep::DecideFn& decide, std::int64_t now, const NudgePlanner& planner) {
  auto [stale, stamps] = gc_sweep::plan_settle(home, reader);
  // Keeps the given reader before the field is overwritten, because the wrapper has to call it.
  // The wrapper holds its own copies of the reader and both lists, and caps is a by-value
  // parameter, so the caller's capabilities stay unchanged.
  auto read = caps.read_graph;
  caps.read_graph = [read, stale, stamps](const paths::AgentsHome& h) -> std::optional<gc_sweep::GraphRead> {
    auto view = read(h);
    // A failed read is passed on as a failure, not as an empty graph that would appear to hold
    // nothing.
    if (!view) return std::nullopt;
    return gc_sweep::without_settled(std::move(*view), stale, stamps);
  };
  // A dry run stages, commits and expires nothing, so nothing it does is journaled.
  const events::EventEmitter unused(home.events_jsonl(), "daemon");
  GcSummary s = gc_sweep::run_with_release_using(home, unused, retire_grace_secs, true, 0, caps, std::nullopt, decide, now);
  // Reports the planned rows in the list where a real sweep reports the rows it settled.
  s.settled_do_rows.clear();
  for (const auto& row : stale) s.settled_do_rows.push_back({row.node, row.harness, row.session_id});
  if (planner) {
    // The open-PR rows, then the dead-work ones, under the retire grace as the
    // ladder's quiet threshold, at one time in whole seconds.
    std::vector<gc_sweep::OpenPrRow> rows = s.open_pr_rows;
    rows.insert(rows.end(), s.dead_work_rows.begin(), s.dead_work_rows.end());
    // The grace is unsigned and the threshold signed, so a grace above INT64_MAX is capped there;
    // a plain cast of the largest value would give -1.
    const auto threshold = static_cast<std::int64_t>(std::min<std::uint64_t>(retire_grace_secs, INT64_MAX));
    // A clock before the epoch is raised to 0 for the planner; the sweep above still gets the time
    // as given.
    s.open_pr_nudge = planner(home, rows, threshold, std::max<std::int64_t>(now, 0));
  }
  return s;
}

GcSummary gc_sweep_dry_run(const paths::AgentsHome& home, std::uint64_t retire_grace_secs,
                           const NudgePlanner& planner) {
  // Supplies the production capabilities, the gh-based pull request reader, the real decision and
  // the current time.
  return gc_sweep_dry_run_using(home, retire_grace_secs, gc_sweep::production_capabilities(home),
                                additional_prs::gh_pr_state_reader(), gc::gc_decide, gc_sweep::sweep_now(), planner);
}

}  // namespace jiv::gc
