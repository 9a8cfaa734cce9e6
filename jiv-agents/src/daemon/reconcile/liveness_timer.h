#pragma once
// The liveness timer's job: the narrowed reconcile pass, then the release of
// the mail holds of bus-only sessions whose clocks ran out more than a minute
// ago. The fleet arms run it about once a minute, one at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "registry/row/registry_doc.h"

namespace jiv::mail_hold {
struct Clock;
}

namespace jiv::liveness_sweep {

using Instant = time_text::Clock::time_point;

/// A hold clock counts as lapsed only this long after its `until`.
inline constexpr std::chrono::seconds kHoldGrace{60};

/// A hold clock by key, as the hold store reads it.
using ClockReader = std::function<std::optional<mail_hold::Clock>(const std::string& key)>;
/// Starts the front end's release of one hold; does not wait.
using Release = std::function<void(const std::string& handle)>;

/// The release handles of the bus-only rows whose first hold clock found has an
/// `until` more than the grace before now, in registry order.
std::vector<std::string> lapsed_hold_handles(const state::Registry& reg, Instant now, const ClockReader& clock);

/// Reads the home's registry (nothing happens when it cannot be read) and
/// releases each lapsed hold.
void tidy_lapsed_holds(const paths::AgentsHome& home, Instant now, const ClockReader& clock, const Release& release);

/// The timed job: `pass` (its outcome dropped), then the hold tidy at the time
/// the pass ended, whether or not the pass succeeded.
void run_job(const paths::AgentsHome& home, const std::function<Result<void, std::string>()>& pass,
             const ClockReader& clock, const Release& release);

/// What the PR watcher's park sweeps of several repositories settled, summed.
struct ParkCounts {
  std::uint64_t unparked = 0, handled = 0, total = 0;
  bool operator==(const ParkCounts&) const = default;
};

/// The park sweep of each repository root in turn; a root whose remote names no
/// repository, or whose sweep fails, adds nothing.
ParkCounts sweep_park_roots(const std::vector<std::string>& roots);

/// The fleet arm: the narrowed pass with the daemon's Codex threads, then the
/// tidy, then the park sweep of every repository root the registry knows.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::liveness_sweep
