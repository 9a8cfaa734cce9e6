#pragma once
// The two outside readers of the board: the claim sweep of `jiv-agents` (the
// live claims over the cards) and the outside tracker's snapshot door. Both
// block their thread for a bounded time and answer nothing on any failure; the
// board reader counts that as a failed read and keeps what it had.

#include <chrono>
#include <optional>
#include <string>

#include "board/backlog_view/queue.h"

namespace jiv::backlog_view {

/// The live claims of `jiv-agents claim sweep --json`, within 800 ms; nothing
/// when it times out, cannot start, exits non-zero or prints no claim list.
std::optional<LiveClaims> run_claim_sweep();

/// The snapshot `jiv-agents backlog get` prints for the tracker's request,
/// within 30 s (the child killed past it); nothing unless it exits 0 with JSON.
std::optional<std::string> read_snapshot();

/// The request the snapshot door reads on its standard input.
inline constexpr std::string_view kSnapshotRequest = R"({"tracker":"snapshot","stale_ok":true})";

}  // namespace jiv::backlog_view
