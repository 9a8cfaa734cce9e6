#pragma once
// One Unix-socket connection attempt, classified the way the sweeps need it:
// only a refused connection or a missing socket file mean nobody listens. A full
// backlog, a permission refusal or a time-out come from a socket that may well
// have a live owner, so they never count as "no listener".

#include <chrono>
#include <filesystem>

namespace jiv::reconcile {

/// What one connection attempt found.
enum class Connect {
  Listening,   ///< the connection was accepted (and closed at once)
  NoListener,  ///< refused, or no socket file at the path
  Unknown,     ///< any other failure: there may be a listener
};

/// The class of a connect failure's errno.
Connect classify_connect_errno(int err);

/// Connects to the socket at `path` without waiting longer than `limit`.
Connect connect_unix(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace jiv::reconcile
