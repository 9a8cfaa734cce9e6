#pragma once
// The three ways a sweep is started: the real sweep, which settles what it can
// first and frees the claims of dead cargo runs after; the release of one held
// row; and the dry run, which judges every row as if the settlement had
// happened and changes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gc/additional_prs/additional_prs.h"
#include "gc/sweep/sweep_run.h"

namespace jiv::gc {

/// Settles the stale open do rows and the ship rows of settled pull requests,
/// runs the sweep for real, and frees the
/// build and run-slot claims a dead cargo run still holds (one line on stderr
/// when it freed any).
gc_sweep::GcSummary gc_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                             std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days);

/// `gc_sweep` over a registry the caller read before the settlement (which
/// writes the graph, never the registry); the rows are not read again.
gc_sweep::GcSummary gc_sweep_over(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                  std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days,
                                  const gc_sweep::ReadRegistry& registry);

/// Settles the stale open do rows, then runs the sweep with `release`.
gc_sweep::GcSummary gc_sweep_release(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                     std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days,
                                     const gc_sweep::Release& release);

/// The nudge each open-PR row would be given now: (row id, rung word), in row
/// order, for the quiet threshold and the time given. The PR nudge ladder sits
/// above the sweep (it reads the sweep's graph rows), so its caller hands it in.
using NudgePlanner = std::function<std::vector<std::pair<std::string, std::string>>(
    const paths::AgentsHome& home, const std::vector<gc_sweep::OpenPrRow>& rows, std::int64_t threshold_s,
    std::int64_t now)>;

/// What the sweep would do, judged against the graph as the settlement would
/// leave it, with the nudge `planner` gives every open-PR row (none without
/// one). Writes nothing and journals nothing.
gc_sweep::GcSummary gc_sweep_dry_run(const paths::AgentsHome& home, std::uint64_t retire_grace_secs,
                                     const NudgePlanner& planner = {});

/// The same with the capabilities, decision and clock given (the graph reader
/// is wrapped to hide what the settlement would settle).
gc_sweep::GcSummary gc_sweep_dry_run_using(const paths::AgentsHome& home, std::uint64_t retire_grace_secs,
                                           gc_sweep::SweepCapabilities caps,
                                           const additional_prs::PrStateReader& reader,
                                           const gc_sweep::DecideFn& decide, std::int64_t now,
                                           const NudgePlanner& planner = {});

}  // namespace jiv::gc
