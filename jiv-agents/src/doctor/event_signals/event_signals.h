#pragma once
// `jiv doctor event signals`: reads one event store without changing it and
// reports, as one JSON object, the signs that something floods or fails: a type
// with too many rows in one minute, a type whose volume jumps against its own
// recent past, control-plane arms whose ticks keep failing, and a daemon that
// starts too often; beside them, what the store's prune step has rolled up.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_signals {

/// The limits of one run; only the window comes from the command line.
struct SignalThresholds {
  std::int64_t window_ms = 86'400'000;
  std::int64_t burst_min = 1000;
  std::int64_t spike_min = 1000;
  std::int64_t spike_factor = 5;
  std::int64_t arm_errors_min = 10;
  std::int64_t daemon_starts_max = 12;
};

/// One warning.
struct Signal {
  std::string signal;   ///< burst, spike, arm_errors or daemon_restarts
  std::string subject;  ///< the type, the arm, or "daemon"
  std::int64_t count = 0;
  std::string detail;

  bool operator==(const Signal&) const = default;
};

/// Every distinct event type, ascending, walked one index probe at a time.
Result<std::vector<std::string>, store_conn::SqlError> distinct_types(store_conn::Conn& c);

/// The signals of the window starting at `window_start_ms` (the baseline is the
/// six windows before it): bursts, then spikes, then arms, then the daemon. An
/// error reads "{store}: {SQLite error}".
Result<std::vector<Signal>, std::string> read_signals(store_conn::Conn& c, const std::string& store,
                                                      std::int64_t window_start_ms, const SignalThresholds& t);

/// The verb over the words after `doctor event signals`: 0, 1 (store missing or
/// unreadable), 2 (usage), 3 (`--check` and a signal fired).
int run(std::span<const std::string> words);

}  // namespace jiv::event_signals
