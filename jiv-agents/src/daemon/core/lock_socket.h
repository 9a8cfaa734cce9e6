#pragma once
// The daemon's single-instance lock (supervisor.sock.lock) and the binding of
// supervisor.sock with owner-only permissions in an owner-only home.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "home/paths/paths.h"

namespace jiv::daemon {

/// Proves that advisory locks work in the home (creates and removes .flock-probe).
Result<void, DaemonError> flock_self_test(const paths::AgentsHome& home);

/// The bound socket and the held lock; both descriptors are owned (closed on destruction).
class Bound {
 public:
  Bound(int listen_fd, int lock_fd) : listen_fd_(listen_fd), lock_fd_(lock_fd) {}
  Bound(Bound&& o) noexcept;
  Bound& operator=(Bound&& o) noexcept;
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  ~Bound();
  /// The listening descriptor; the caller may take it over (then it is no longer closed here).
  int release_listener();
  /// Gives up ownership of the lock descriptor.
  int release_lock();
  /// Closes the lock file, which releases the lock.
  void close_lock();

 private:
  int listen_fd_ = -1;
  int lock_fd_ = -1;
};

/// Takes the lock (6 tries over 375 ms), writes "pid start\n", clears a stale socket
/// and binds a new one with mode 0600; AlreadyServing when another daemon serves.
Result<Bound, DaemonError> bind_supervisor_socket(const paths::AgentsHome& home);

/// The same with the pause between tries supplied (tests record the pauses).
Result<Bound, DaemonError> bind_supervisor_socket(const paths::AgentsHome& home,
                                                  const std::function<void(std::chrono::milliseconds)>& pause);

/// True when the path (links followed) exists and has the given inode.
bool socket_inode_matches(const std::filesystem::path& p, uint64_t inode);

}  // namespace jiv::daemon
