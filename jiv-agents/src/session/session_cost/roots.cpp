/*
 * Merges three sources into one map keyed by session id, then works out which census pids sit
 * below the roots found. The order of the passes is their precedence: registry rows go first, a
 * roster worker is taken only for an id not yet present, and a mux server may add its pid to an
 * existing entry but leaves that entry's harness alone. For ownership, owned_pids builds a parent
 * table and a root table and lets root_for climb from each census row.
 */
#include "session/session_cost/roots.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "drivers/claude/supervisor_roster.h"
#include "os/process_owner/process_owner.h"
#include "session/session_cost/session_cost.h"
#include "spawn/gate/axes.h"

namespace jiv::session_cost {

namespace {

void add_pid(SessionRoot& root, std::uint32_t pid) {
  if (std::find(root.pids.begin(), root.pids.end(), pid) == root.pids.end()) root.pids.push_back(pid);
}

// A worker counts only while its pid still runs the process the roster
// recorded: a pid the kernel handed to another program since is not the session.
bool worker_running(const claude_roster::RosterWorker& w) {
  // The upper bound keeps the cast to pid_t positive. To kill, 0 or a negative number means a
  // group of processes rather than one.
  if (!w.pid || *w.pid <= 1 || *w.pid > 0x7fffffffu) return false;
  // Signal 0 delivers nothing and only tests the pid. A process the caller may not signal also
  // fails here and counts as not running.
  if (::kill(static_cast<pid_t>(*w.pid), 0) != 0) return false;
  if (!w.proc_start) return true;
  auto started = census::start_time_micros(*w.pid);
  // Only a start time that was read and differs rejects the worker; an unreadable one lets it
  // pass.
  return !started || *started == *w.proc_start;
}

}  // namespace

std::unordered_map<std::uint32_t, std::uint32_t> parent_map(const std::vector<census::ProcRow>& census) {
  std::unordered_map<std::uint32_t, std::uint32_t> out;
  out.reserve(census.size());
  for (const auto& r : census) out[r.pid] = r.ppid;
  return out;
}

std::unordered_map<std::uint32_t, std::size_t> root_index(const std::vector<SessionRoot>& roots) {
  std::unordered_map<std::uint32_t, std::size_t> out;
  for (std::size_t i = 0; i < roots.size(); ++i)
    for (std::uint32_t pid : roots[i].pids) out[pid] = i;
  return out;
}

std::vector<SessionRoot> session_roots(const paths::AgentsHome& home, const std::vector<census::ProcRow>& census) {
  std::map<std::string, SessionRoot> by_id;

  std::vector<std::string> discarded;
  for (const auto& row : spawn_gate::live_rows(home.registry_json(), discarded)) {
    const auto& id = row.harness_session_id ? row.harness_session_id : row.session_id;
    if (!id || !row.pid) continue;
    auto [at, fresh] = by_id.try_emplace(*id);
    // The first row of a session fixes its harness, name and node; later rows add only their pid.
    if (fresh) {
      at->second.session_id = *id;
      at->second.harness = row.harness ? *row.harness : row.provider ? *row.provider : "unknown";
      at->second.name = row.name;
      at->second.node = row.node;
    }
    add_pid(at->second, *row.pid);
  }

  if (auto roster = claude_roster::ClaudeRoster::load_default()) {
    std::unordered_set<std::uint32_t> in_census;
    in_census.reserve(census.size());
    for (const auto& r : census) in_census.insert(r.pid);
    for (const claude_roster::RosterWorker& w : roster->workers_deduped()) {
      if (!worker_running(w)) continue;
      // A repl pid absent from the census could not be matched to a row there, so the worker pid
      // checked above stands in.
      std::uint32_t pid = (w.repl_pid && in_census.count(*w.repl_pid)) ? *w.repl_pid : *w.pid;
      auto [at, fresh] = by_id.try_emplace(w.session_id);
      if (!fresh) continue;
      at->second.session_id = w.session_id;
      at->second.harness = "claude";
      at->second.pids = {pid};
    }
  }

  for (const auto& r : census) {
    if (r.ppid != 1) continue;
    auto socket = process_owner::mux_server_socket(r.command);
    if (!socket) continue;
    auto answer = process_owner::owner_lease_for_server(r.pid, *socket);
    const auto* lease = std::get_if<process_owner::OwnerLease>(&answer);
    if (!lease) continue;
    auto [at, fresh] = by_id.try_emplace(lease->owner_session);
    if (fresh) {
      at->second.session_id = lease->owner_session;
      at->second.harness = "unknown";
    }
    // A session already known gains the server as one more root.
    add_pid(at->second, r.pid);
  }

  std::vector<SessionRoot> out;
  out.reserve(by_id.size());
  for (auto& [id, root] : by_id) out.push_back(std::move(root));
  return out;
}

std::set<std::uint32_t> owned_pids(const std::vector<census::ProcRow>& census, const std::vector<SessionRoot>& roots) {
  const auto parents = parent_map(census);
  const auto index = root_index(roots);
  std::set<std::uint32_t> out;
  for (const auto& r : census)
    if (root_for(r.pid, parents, index)) out.insert(r.pid);
  return out;
}

}  // namespace jiv::session_cost
