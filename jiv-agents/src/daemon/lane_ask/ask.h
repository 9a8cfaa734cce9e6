#pragma once
// The daemon's answer to `agent.ask`: one message delivered to a named agent the
// daemon can reach (a Codex app-server thread through its actor, or a PTY worker
// through its worker.sock), and the agent's reply; an unknown name with a
// provider is handed to the spawn handler as a first contact.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/lane_provider/readiness.h"
#include "protocol/wire/protocol.h"

namespace jiv::lane_ask {

/// The reply wait of a PTY ask when the request names none.
inline constexpr uint64_t kDefaultAskTimeoutSecs = 600;
/// The longest reply wait a request may ask for; more is taken as this, so no
/// deadline computed from it can overflow the clock.
inline constexpr uint64_t kMaxAskTimeoutSecs = 7 * 24 * 3600;
/// How long the worker may take to acknowledge a write.
inline constexpr std::chrono::seconds kWriteAckWait{30};
/// The settle loop's poll period.
inline constexpr std::chrono::milliseconds kSettleInterval{200};

/// The settle loop ran out of time.
struct PollError {
  uint64_t timeout_secs = 0;
  bool snapshot_pending = false;  ///< the last snapshot read had not returned
  std::string message() const;
};

/// Why one snapshot read gave no text.
enum class SnapshotFailure { failed, timed_out };

/// Reads the worker's terminal output before a deadline.
using SnapshotReader =
    std::function<Result<std::string, SnapshotFailure>(std::chrono::steady_clock::time_point deadline)>;

/// The clock and the sleep of the settle loop (tests pass their own).
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  /// The steady clock with a real sleep.
  static PollClock real();
};

/// `worker.snapshot` (id 2, empty params) on the socket, one connection; the result's `text`.
Result<std::string, SnapshotFailure> read_worker_snapshot(const std::filesystem::path& socket,
                                                          std::chrono::steady_clock::time_point deadline);

/// Polls snapshots until the detector reads the rendered screen as ready; the screen's text.
Result<std::string, PollError> poll_until_ready(const SnapshotReader& reader,
                                                const readiness::ReadinessDetector& detector,
                                                std::chrono::milliseconds interval, uint64_t timeout_secs,
                                                const PollClock& clock = PollClock::real());

/// Answers one `agent.ask` request; every failure is an error answer for the request's id.
protocol::Response handle_ask(const daemon::Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::lane_ask
