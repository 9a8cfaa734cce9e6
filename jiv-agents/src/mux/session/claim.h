#pragma once
// Claiming a session name. Before a server listens it takes the start-up marker
// (a uniquely named file hard-linked into place, so one claimer wins), binds, and
// when the socket is taken decides from a probe and the recorded holder whether to
// give way, clean up after a dead holder, or take over from a hung one.
//
// A holder is signalled only when it is proven to be the process the pid file
// recorded: by its start time, through a pinned process handle. A bare pid, or a
// probe that found nothing listening, never leads to a signal.

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result/result.h"
#include "mux/session/session.h"

namespace jiv::mux_session {

/// What a probe of a session socket found.
enum class ProbeStatus { live, gone, unresponsive };

/// Connects to a Unix socket within `limit`; the descriptor is blocking and close-on-exec.
Result<int, IoError> connect_unix_timeout(const fs::path& socket, std::chrono::milliseconds limit);

/// Up to three 1-second `Query` attempts, 50 ms apart.
ProbeStatus probe_status(const fs::path& socket);

/// Makes the holder the pid file names go away, or refuses with the reason.
Result<void, IoError> reclaim_unresponsive_holder(const fs::path& socket);

/// The claim of the start-up marker.
enum class Claim { claimed, already_running };
Result<Claim, IoError> claim_startup(const fs::path& socket);

/// A bound listening socket (created 0600), or none when a live server owns the name.
Result<std::optional<int>, IoError> bind_or_probe(const fs::path& socket);

}  // namespace jiv::mux_session
