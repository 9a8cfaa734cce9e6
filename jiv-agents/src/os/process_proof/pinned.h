#pragma once
// A process held by a pidfd. It is opened only when the live process still
// carries the start time the caller recorded, so every signal sent through it
// reaches that process and never a later one that reused its pid.

#include <chrono>
#include <cstdint>
#include <optional>

namespace jiv::process_proof {

/// The real user id a live process runs as, or nothing when it cannot be read.
std::optional<uint32_t> process_uid(uint32_t pid);

/// One process pinned by a pidfd; closed when it goes out of scope.
class PinnedProcess {
 public:
  /// Pins `pid` when it is alive and started at `recorded_start` (within the tolerance).
  static std::optional<PinnedProcess> open(uint32_t pid, uint64_t recorded_start);

  PinnedProcess(PinnedProcess&& o) noexcept : fd_(o.fd_), pid_(o.pid_) { o.fd_ = -1; }
  PinnedProcess& operator=(PinnedProcess&&) = delete;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();

  /// Sends `sig` to the pinned process; false when it could not be sent.
  bool signal(int sig) const;
  /// Waits until the process has exited (a zombie counts) or `limit` passes.
  bool exited_within(std::chrono::milliseconds limit) const;
  /// The pinned pid.
  uint32_t pid() const { return pid_; }

 private:
  PinnedProcess(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  uint32_t pid_ = 0;
};

}  // namespace jiv::process_proof
