/*
 * Answers whether a recorded pid still names the same process by joining two sources: signal 0 for
 * existence and the census start time for identity. Low and negative pids are turned away before
 * any probe, because kill() reads 0 and negative numbers as groups or as every process. The
 * polling wait is built from the death and recycling tests, and signal_proven checks the lineage
 * before it pins the process. Nothing is kept between calls, so an answer describes only the
 * moment of its check.
 */
#include "os/process_proof/process_proof.h"
#include "os/census/census.h"
#include "os/process_proof/pinned.h"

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

// signal 0: 0 when the process exists and may be signalled, else errno.
int probe(int32_t pid) { return kill(pid, 0) == 0 ? 0 : errno; }

}  // namespace

std::optional<char> process_state(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 1) return std::nullopt;
  auto stat = census::read_stat(p);
  if (!stat) return std::nullopt;
  return stat->state;
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 1) return std::nullopt;
  return census::start_time_micros(p);
}

bool same_start_time(uint64_t recorded, uint64_t live) {
  // Smaller from larger, since an unsigned difference would wrap: 5,000,000 against 6,500,000
  // differs by 1,500,000 and matches, while 7,000,001 is one past the tolerance.
  uint64_t diff = recorded > live ? recorded - live : live - recorded;
  return diff <= kStartTimeToleranceMicros;
}

bool pid_is_ours(uint32_t pid, std::optional<uint64_t> recorded_start) {
  int32_t p = as_signed(pid);
  if (p < 2) return false;
  // EPERM fails here too, so a process this user may not signal is not ours.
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
  // No start time, no proof of reuse: the answer is false, where pid_is_ours answers true.
  if (!live) return false;
  return !same_start_time(*recorded_start, *live);
}

bool pid_confirmed_dead(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 2) return true;
  int err = probe(p);
  if (err == ESRCH) return true;
  // Any other error, such as EPERM, proves no death.
  if (err != 0) return false;
  return census::pid_is_zombie(p);
}

bool pid_gone_within(uint32_t pid, std::optional<uint64_t> recorded_start, std::chrono::milliseconds limit) {
  return pid_gone_within(pid, recorded_start, limit,
                         [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

bool pid_gone_within(uint32_t pid, std::optional<uint64_t> recorded_start, std::chrono::milliseconds limit,
                     const std::function<void(std::chrono::milliseconds)>& pause) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before the clock, so a death during the last pause still counts. With a 120 ms limit
    // the checks fall near 0, 50, 100 and 150 ms.
    if (pid_confirmed_dead(pid) || pid_recycled(pid, recorded_start)) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    pause(std::chrono::milliseconds(50));
  }
}

bool is_self_or_ancestor(uint32_t pid) {
  int32_t p = as_signed(pid);
  if (p < 1) return false;
  if (p == ::getpid() || p == ::getppid()) return true;
  for (const auto& row : census::ancestor_rows(static_cast<uint32_t>(::getpid()), 64))
    if (row.pid == pid) return true;
  return false;
}

SignalOutcome signal_proven(uint32_t pid, uint64_t recorded_start, int sig) {
  int32_t p = as_signed(pid);
  if (p < 2) return SignalOutcome::not_ours;
  if (is_self_or_ancestor(pid)) return SignalOutcome::own_lineage;
  // Pinned first: a signal through the pidfd reaches only the process the start
  // time was proven on, even when it exits and its pid is reused meanwhile.
  auto pinned = PinnedProcess::open(pid, recorded_start);
  if (!pinned) return SignalOutcome::not_ours;
  return pinned->signal(sig) ? SignalOutcome::sent : SignalOutcome::failed;
}

namespace roster_death {

bool pid_is_gone(int64_t pid) {
  // The upper bound keeps the cast from naming another pid: 4294967297 would become 1.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return probe(static_cast<int32_t>(pid)) == ESRCH;
}

}  // namespace roster_death

}  // namespace jiv::process_proof
