#include "os/process_proof/pinned.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

#include "os/process_proof/process_proof.h"

namespace jiv::process_proof {

namespace {

int pidfd_open(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

}  // namespace

std::optional<uint32_t> process_uid(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // /proc/<pid> belongs to the process's user (its effective id); a process that
  // changed ids is not dumpable and shows as root, which never matches a user's sweep.
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::optional<PinnedProcess> PinnedProcess::open(uint32_t pid, uint64_t recorded_start) {
  if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
  int fd = pidfd_open(pid);
  if (fd < 0) return std::nullopt;
  PinnedProcess pinned(fd, pid);
  // The pidfd names whichever process held the pid at open time; only a start time
  // read after the open proves it is the recorded one.
  auto live = process_start_time(pid);
  if (!live || !same_start_time(recorded_start, *live)) return std::nullopt;
  return pinned;
}

PinnedProcess::~PinnedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool PinnedProcess::signal(int sig) const { return fd_ >= 0 && pidfd_send_signal(fd_, sig) == 0; }

bool PinnedProcess::exited_within(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return true;
  // A pidfd turns readable when the process exits, zombie or not, so no polling by signal 0.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace jiv::process_proof
