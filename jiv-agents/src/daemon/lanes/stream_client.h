#pragma once
// The daemon's side of a Claude stream worker's socket: the liveness and child
// probes, the shutdown request and the drive of one conversational turn.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::lanes {

/// How long the liveness probe may take in all.
inline constexpr std::chrono::seconds kStreamPingWait{2};
/// The frame poll period of a turn drive.
inline constexpr std::chrono::milliseconds kStreamPollPeriod{50};

/// True only when the worker answers `stream.ping` with a result within 2 seconds.
bool is_live_stream_thread(const std::filesystem::path& socket);

/// The `child_alive` of a `stream.status` result within 2 seconds (false when
/// missing, not a boolean or answered with an error); none when no answer came.
std::optional<bool> stream_worker_reports_child_alive(const std::filesystem::path& socket);

/// Asks the worker to shut down (5 seconds to send, 30 for its answer) and
/// ignores every outcome.
void best_effort_worker_shutdown(const std::filesystem::path& socket);

/// What a finished stream turn gave.
struct StreamTurn {
  std::string reply;     ///< the assistant frames' text, else the result frame's `result`
  bool is_error = false; ///< the result frame's flag
  bool receipt = false;  ///< the worker saw the turn come back from its child
};

/// Writes `text` as a user turn and polls the worker's frames until the turn's
/// result frame arrives or `budget` is spent; one connection for the whole turn.
/// `hard_stop`, when given, bounds every exchange of the drive: a worker that
/// stops answering past it fails the turn with `kDriveHung`.
Result<StreamTurn, std::string> drive_stream_turn(
    const std::filesystem::path& socket, const std::string& text, std::chrono::milliseconds budget,
    std::optional<std::chrono::steady_clock::time_point> hard_stop = std::nullopt);

/// The failure of a drive that outran its hard stop.
inline constexpr const char* kDriveHung = "drive hung past the turn budget (timed out)";

}  // namespace jiv::lanes
