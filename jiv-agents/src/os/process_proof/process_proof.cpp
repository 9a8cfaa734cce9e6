#include "os/process_proof/process_proof.h"
#include "base/text/text.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace jiv::process_proof {

namespace {

// Pids are compared as signed 32-bit values, so ids from 2^31 upward fall under
// every lower bound below.
int32_t as_signed(uint32_t pid) { return static_cast<int32_t>(pid); }

struct StatFields {
  char state = '?';
  uint64_t start_ticks = 0;
};

// The line of /proc/<pid>/stat. The command name sits in parentheses and may hold
// spaces, parentheses or even a newline itself, so the whole file is read and the
// fields are counted after the last ')'.
std::optional<StatFields> read_stat(int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatFields out;
  std::string tok;
  // Field 3 is the state; field 22 the start time in clock ticks after boot.
  for (int field = 3; field <= 22 && rest >> tok; ++field) {
    if (field == 3) out.state = tok.empty() ? '?' : tok[0];
    if (field == 22) {
      auto ticks = text::parse_decimal<std::uint64_t>(tok);
      if (!ticks) return std::nullopt;  // not a number, or past 64 bits: the line proves nothing
      out.start_ticks = *ticks;
      return out;
    }
  }
  return std::nullopt;
}

// The boot time is read once per process, so that every start time this process
// computes rests on the same base.
std::optional<uint64_t> boot_time_secs() {
  static std::once_flag once;
  static std::optional<uint64_t> value;
  std::call_once(once, [] {
    std::ifstream f("/proc/stat");
    std::string key;
    while (f >> key) {
      if (key == "btime") {
        uint64_t v = 0;
        if (f >> v) value = v;
        return;
      }
      f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  });
  return value;
}

uint64_t ticks_per_second() {
  static const uint64_t hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100;
  }();
  return hz;
}

// signal 0: 0 when the process exists and may be signalled, else errno.
int probe(int32_t pid) { return kill(pid, 0) == 0 ? 0 : errno; }

bool is_zombie_state(char s) { return s == 'Z' || s == 'X' || s == 'x'; }

}  // namespace

std::optional<char> process_state(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 1) return std::nullopt;
  auto stat = read_stat(p);
  if (!stat) return std::nullopt;
  return stat->state;
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 1) return std::nullopt;
  auto stat = read_stat(p);
  auto boot = boot_time_secs();
  if (!stat || !boot) return std::nullopt;
  uint64_t hz = ticks_per_second();
  uint64_t secs = stat->start_ticks / hz;
  uint64_t frac_us = (stat->start_ticks % hz) * 1'000'000 / hz;
  return (*boot + secs) * 1'000'000 + frac_us;
}

bool same_start_time(uint64_t recorded, uint64_t live) {
  uint64_t diff = recorded > live ? recorded - live : live - recorded;
  return diff <= kStartTimeToleranceMicros;
}

bool pid_is_ours(uint32_t pid, std::optional<uint64_t> recorded_start) {
  int32_t p = as_signed(pid);
  if (p < 2) return false;
  if (probe(p) != 0) return false;
  auto live = process_start_time(pid);
  if (!live) return true;  // cannot compare: the pid alone answers
  if (!recorded_start) return true;
  return same_start_time(*recorded_start, *live);
}

bool pid_recycled(uint32_t pid, std::optional<uint64_t> recorded_start) {
  int32_t p = as_signed(pid);
  if (!recorded_start || p < 2) return false;
  if (probe(p) != 0) return false;
  auto live = process_start_time(pid);
  if (!live) return false;
  return !same_start_time(*recorded_start, *live);
}

bool pid_confirmed_dead(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 2) return true;
  int err = probe(p);
  if (err == ESRCH) return true;
  if (err != 0) return false;
  auto stat = read_stat(p);
  return stat && is_zombie_state(stat->state);
}

bool pid_gone_within(uint32_t pid, std::optional<uint64_t> recorded_start, std::chrono::milliseconds limit) {
  return pid_gone_within(pid, recorded_start, limit,
                         [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

bool pid_gone_within(uint32_t pid, std::optional<uint64_t> recorded_start, std::chrono::milliseconds limit,
                     const std::function<void(std::chrono::milliseconds)>& pause) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (pid_confirmed_dead(pid) || pid_recycled(pid, recorded_start)) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    pause(std::chrono::milliseconds(50));
  }
}

namespace roster_death {

bool pid_is_gone(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return probe(static_cast<int32_t>(pid)) == ESRCH;
}

}  // namespace roster_death

}  // namespace jiv::process_proof
