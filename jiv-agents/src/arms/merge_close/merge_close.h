#pragma once
// The merge close arm. Nodes whose pull requests merged are closed by the
// backlog reconcile; nobody has to remember to run it, since every 15 minutes
// this arm runs it as a child and journals one `merge_close` tick row with the
// count of nodes it closed, or why nothing was done. The arm writes no files:
// whatever the reconcile changes is the reconcile's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "loops/pause/pause_state.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::merge_close {

inline constexpr std::chrono::seconds kPeriod{900};
/// The reconcile's bound: one period, so a wedged run never holds the arm and
/// a blocking thread for ever.
inline constexpr std::uint64_t kReconcileBoundSecs = 900;

/// What one pass did.
struct CloseOutcome {
  std::string detail;
  std::optional<std::string> skip_reason;
  std::uint64_t acted = 0;
  bool operator==(const CloseOutcome&) const = default;
};

/// The reconcile's standard output, or why there is none to read.
using ReconcileResult = Result<std::string, std::string>;
/// Runs the reconcile once.
using ReconcileRunner = std::function<ReconcileResult()>;

/// The non-empty lines of a standard error, cut to the first two plus the last
/// when it repeats neither, joined with " | ".
std::string stderr_summary(std::string_view err);

/// `jiv backlog reconcile --json`, stdin from the null device, bounded at
/// `bound_secs` with its process group killed: the output of an exit 0 (or 4
/// with a JSON object), else "spawn: …" or "exit {code}: {stderr}" (-1 for a
/// signal or the bound, whose stderr reads "timed out after {bound}s").
ReconcileResult run_reconcile(std::uint64_t bound_secs = kReconcileBoundSecs);

/// The outcome of output that is not a usable summary.
CloseOutcome unreadable(std::string_view text);

/// The outcome of one reconcile run.
CloseOutcome outcome_from_reconcile(const ReconcileResult& result);

/// One pass with the given runner: the pause gates, else the reconcile read;
/// the outcome is journaled as the arm's tick row, then returned.
CloseOutcome emit_one_with(const paths::AgentsHome& home, const loops_pause::DispatchPause& pause,
                           const ReconcileRunner& run);

/// One pass with the real reconcile.
CloseOutcome emit_one(const paths::AgentsHome& home, const loops_pause::DispatchPause& pause);

/// The arm's body on the blocking pool: the machine's dispatch pause read, then
/// one pass over the daemon's home.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::merge_close
