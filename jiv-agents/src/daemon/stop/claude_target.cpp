/*
 * Turns a session id into a list of pid and start time pairs, and later tells whether such a pair
 * still names the same process. Capture picks one roster worker, rejects pids that must not be
 * signalled, then adds the worker's process tree. The start time stored with each pid is what the
 * later proof compares, so a reused pid does not pass as the captured process.
 */
#include "daemon/stop/claude_target.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "drivers/claude/roster_lookups.h"
#include "os/process_proof/process_proof.h"

namespace jiv::daemon::claude_stop {

Result<std::vector<Target>, std::string> capture_target(const claude_roster::ClaudeRoster& roster,
                                                        const std::vector<census::ProcessRow>& table,
                                                        const std::string& stop_id,
                                                        const std::optional<std::string>& harness_session_id,
                                                        const StartTimeReader& start_time) {
  // A given harness session id is the only key used: if it matches nothing, the stop id is not
  // tried instead.
  auto matched = harness_session_id ? claude_roster::workers_by_session_id(roster, *harness_session_id)
                                    : claude_roster::workers_by_short_id(roster, stop_id);
  if (matched.empty()) return Err(fmt::format("no roster worker names {}", harness_session_id.value_or(stop_id)));
  if (matched.size() > 1) return Err(std::string("two roster workers match; the target is ambiguous"));
  const auto& worker = matched.front().get();
  if (!worker.pid) return Err(std::string("the roster worker reports no pid"));
  uint32_t wpid = *worker.pid;
  // Pids 0 and 1 are refused: `kill` with 0 addresses the caller's process group, and 1 is init.
  if (wpid < 2) return Err(fmt::format("worker pid {} is not a signalable target", wpid));
  if (roster.supervisor_pid && wpid == *roster.supervisor_pid)
    return Err(std::string("the worker pid is the roster's supervisor pid"));
  if (wpid == static_cast<uint32_t>(::getpid())) return Err(std::string("the worker pid is this daemon"));
  if (process_proof::is_self_or_ancestor(wpid)) return Err(std::string("the worker pid is an ancestor of this daemon"));

  // The worker and its direct children must all yield a start time, or the whole capture fails.
  // Deeper descendants are optional. With worker 100, child 101 and grandchild 102, an unreadable
  // 101 gives an error, while an unreadable 102 is left out.
  std::vector<uint32_t> primary = {wpid};
  for (const auto& row : table)
    if (row.ppid == wpid && row.pid != wpid) primary.push_back(row.pid);
  std::vector<Target> out;
  for (uint32_t pid : primary) {
    auto st = start_time(pid);
    if (!st) return Err(fmt::format("no readable start time for pid {}", pid));
    out.push_back({pid, *st});
  }
  for (uint32_t pid : census::descendants(table, wpid)) {
    // Direct children were added above; skipping them keeps each from being listed twice.
    if (std::find(primary.begin(), primary.end(), pid) != primary.end()) continue;
    // A deeper descendant that is already gone is simply not a target.
    if (auto st = start_time(pid)) out.push_back({pid, *st});
  }
  return out;
}

Result<std::vector<Target>, std::string> prove_target(const std::string& stop_id,
                                                      const std::optional<std::string>& harness_session_id) {
  auto roster = claude_roster::ClaudeRoster::load_default();
  if (!roster) return Err("roster unreadable: " + roster.error().message());
  return capture_target(*roster, census::process_table(), stop_id, harness_session_id,
                        [](uint32_t pid) { return process_proof::process_start_time(pid); });
}

bool proved_ours(uint32_t pid, uint64_t start) {
  // The signed cast also rejects values above the `int32_t` range: 4294967295 becomes -1, which
  // `kill` would take as every process it may signal.
  if (static_cast<int32_t>(pid) < 2) return false;
  if (process_proof::is_self_or_ancestor(pid)) return false;
  // Signal 0 delivers nothing and only tests that the pid exists and may be signalled, so a
  // process of another user fails here.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A readable start time that differs ends the proof at once. An unreadable first one is
  // tolerated, but the second read must succeed and match.
  auto first = process_proof::process_start_time(pid);
  if (first && !process_proof::same_start_time(start, *first)) return false;
  auto second = process_proof::process_start_time(pid);
  return second && process_proof::same_start_time(start, *second);
}

}  // namespace jiv::daemon::claude_stop
