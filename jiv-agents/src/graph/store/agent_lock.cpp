#include "graph/store/agent_lock.h"

#include "os/process_proof/process_proof.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace jiv::agent_lock {

bool signal_says_dead(std::uint64_t pid) {
  if (pid == 0 || pid > 2147483647ULL) return true;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return false;
  return errno != EPERM;
}

bool pid_is_gone(std::uint64_t pid, std::optional<std::int64_t> start_us) {
  if (signal_says_dead(pid)) return true;
  // signal_says_dead has ruled out pids past the signed 32-bit range.
  auto state = process_proof::process_state(static_cast<std::uint32_t>(pid));
  if (!state) return false;  // cannot inspect: treat as alive
  if (*state == 'Z' || *state == 'X') return true;
  if (start_us) {
    auto actual = process_proof::process_start_time(static_cast<std::uint32_t>(pid));
    // Start times jitter on Linux (boot-time based); only a start outside the shared tolerance is another process.
    if (actual && (*start_us < 0 || !process_proof::same_start_time(static_cast<std::uint64_t>(*start_us), *actual)))
      return true;
  }
  return false;
}

}  // namespace jiv::agent_lock
