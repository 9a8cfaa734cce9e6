#include "graph/store/agent_lock.h"

#include "os/process_proof/process_proof.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace jiv::agent_lock {

namespace {

struct ProcStat {
  char state = '?';
};

std::optional<ProcStat> read_stat(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat st;
  if (!(rest >> st.state)) return std::nullopt;
  return st;
}

}  // namespace

bool signal_says_dead(std::uint64_t pid) {
  if (pid == 0 || pid > 2147483647ULL) return true;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return false;
  return errno != EPERM;
}

bool pid_is_gone(std::uint64_t pid, std::optional<std::int64_t> start_us) {
  if (signal_says_dead(pid)) return true;
  auto st = read_stat(static_cast<std::int64_t>(pid));
  if (!st) return false;  // cannot inspect: treat as alive
  if (st->state == 'Z' || st->state == 'X') return true;
  if (start_us) {
    // signal_says_dead has ruled out pids past the signed 32-bit range.
    auto actual = process_proof::process_start_time(static_cast<std::uint32_t>(pid));
    if (actual && static_cast<std::int64_t>(*actual) != *start_us) return true;
  }
  return false;
}

}  // namespace jiv::agent_lock
