#include "drivers/cursor_agent/worker_servers.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "os/census/census.h"
#include "os/process_proof/process_proof.h"

namespace jiv::cursor_agent {

namespace {

constexpr auto kReapDeadline = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(25);

// The process still runs as the one captured (a zombie has ended). The zombie
// check reads the process again, and a zombie reaped between the two reads
// answers "not a zombie": the start time is read once more after it, so a
// process that is gone by then is never taken for one that survived.
bool still_running(const CapturedWorkerServer& s) {
  const auto same = [&] {
    auto now = process_proof::process_start_time(s.pid);
    return now && process_proof::same_start_time(s.start_us, *now);
  };
  return same() && !census::pid_is_zombie(s.pid) && same();
}

}  // namespace

bool is_cursor_worker_server_command(std::string_view command) {
  std::string low(command);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("worker-server") != std::string::npos &&
         (low.find("cursor-agent") != std::string::npos || low.find("/.cursor/") != std::string::npos);
}

std::vector<std::uint32_t> select_owned_worker_server_pids(const std::vector<census::ProcessRow>& rows,
                                                           std::uint32_t root) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::map<std::uint32_t, std::string> command;
  for (const auto& r : rows) {
    if (r.pid < 2 || r.ppid < 1) continue;
    children[r.ppid].push_back(r.pid);
    command[r.pid] = r.command;
  }
  std::set<std::uint32_t> met;
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    const std::uint32_t p = stack.back();
    stack.pop_back();
    if (auto it = children.find(p); it != children.end())
      for (std::uint32_t c : it->second)
        if (c != root && met.insert(c).second) stack.push_back(c);
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t p : met)
    if (auto it = command.find(p); it != command.end() && is_cursor_worker_server_command(it->second)) out.push_back(p);
  return out;
}

Result<std::vector<CapturedWorkerServer>, std::string> capture_detached_worker_servers(
    std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start_us) {
  if (!pid) return Err(std::string("cursor-agent worker-server ownership requires the pane pid"));
  if (!start_us) return Err(std::string("cursor-agent worker-server ownership requires the pane start time"));
  auto live = process_proof::process_start_time(*pid);
  if (!live || !process_proof::same_start_time(*start_us, *live))
    return Err(fmt::format("cursor-agent pane ownership token did not match live pid {}", *pid));
  // The kernel's process table, read directly: no `ps` child to start or to fail.
  const auto rows = census::process_table();
  if (rows.empty()) return Err(std::string("cursor-agent worker-server census failed: the process table is unreadable"));
  std::vector<CapturedWorkerServer> out;
  for (std::uint32_t p : select_owned_worker_server_pids(rows, *pid))
    if (auto st = process_proof::process_start_time(p)) out.push_back({*st, p});
  return out;
}

Result<std::size_t, std::string> reap_detached_worker_servers(const std::vector<CapturedWorkerServer>& servers) {
  for (const auto& s : servers) {
    auto now = process_proof::process_start_time(s.pid);
    if (!now) continue;
    if (!process_proof::same_start_time(s.start_us, *now))
      return Err(fmt::format("cursor-agent worker-server pid {} identity changed", s.pid));
    // Sent through a handle pinned on the process that started then, so a pid
    // reused between the check and the signal is never hit.
    switch (process_proof::signal_proven(s.pid, s.start_us, SIGTERM)) {
      case process_proof::SignalOutcome::sent:
        break;
      case process_proof::SignalOutcome::not_ours:
        if (process_proof::process_start_time(s.pid))
          return Err(fmt::format("cursor-agent worker-server pid {} identity changed", s.pid));
        break;  // gone meanwhile
      case process_proof::SignalOutcome::own_lineage:
        return Err(fmt::format("cursor-agent worker-server pid {} could not be terminated: {}", s.pid,
                               "it is this process or one of its ancestors"));
      case process_proof::SignalOutcome::failed: {
        const int e = errno;
        return Err(fmt::format("cursor-agent worker-server pid {} could not be terminated: {}", s.pid,
                               std::strerror(e)));
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kReapDeadline;
  for (const auto& s : servers) {
    while (still_running(s) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    if (still_running(s)) return Err(fmt::format("cursor-agent worker-server pid {} survived teardown", s.pid));
  }
  return servers.size();
}

}  // namespace jiv::cursor_agent
