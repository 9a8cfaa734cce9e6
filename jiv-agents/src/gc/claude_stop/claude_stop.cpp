/*
 * Stops a Claude session and answers true only when the roster or the listing shows its end. The
 * descendants are pinned by start time before the ask, because they can no longer be found from a
 * parent that has gone, and get SIGTERM only after the ask succeeded; then both records are
 * polled. Each outside read, pause and signal goes through the StopWorld passed in, and the
 * overloads without one build the live world and delegate. A roster that cannot be read never
 * counts as a session that left it.
 */
#include "gc/claude_stop/claude_stop.h"

#include <signal.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "base/text/text.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "resume/wake/claude_stop_child.h"

namespace jiv::gc_claude_stop {

namespace cr = claude_roster;

namespace {

// With a one-second pause before each look, the watch spends at most 15 seconds in poll pauses,
// plus the time the reads take.
constexpr int kWatchPolls = 15;
constexpr std::chrono::seconds kPollPause{1};
constexpr std::chrono::seconds kSettlePause{2};

// "stopped" is kept out of this test because a stopped row may still carry a pid, which needs the
// extra proof in stopped_row_ends.
bool finished_state(const std::optional<std::string>& state) { return state && (*state == "done" || *state == "failed"); }

bool stopped_state(const std::optional<std::string>& state) { return state && *state == "stopped"; }

// The stop ask on a thread of its own, so a caller inside an event loop can still
// wait for it; a thread that cannot start or that throws is a failed ask.
bool ask_on_own_thread(const StopWorld& world, std::string short_id) {
  // Written by the asker thread and read only after the join, so it needs no lock; the join also
  // keeps the captured references valid.
  bool ok = false;
  try {
    std::thread asker([&world, id = std::move(short_id), &ok]() noexcept {
      try {
        ok = world.ask_stop(id);
      } catch (...) {
        // An exception leaving the noexcept body would end the whole program, so it becomes a
        // failed ask here.
        ok = false;
      }
    });
    asker.join();
  } catch (const std::system_error&) {
    return false;
  }
  return ok;
}

bool gone_from_roster(const StopWorld& world, const std::string& short_id, const std::optional<std::string>& session) {
  RosterLook look = roster_lists(world, short_id, session);
  // Both halves are needed: an unreadable look also has `listed` false, so testing that alone
  // would take a broken roster for a departure.
  return !look.unreadable && !look.listed;
}

// Step 5.4: a session still listed as stopped. Without a pid nothing runs; a
// pid whose start the roster recorded and the machine still shows gets one
// direct SIGTERM and a short settle.
bool stopped_row_ends(const StopWorld& world, const std::string& short_id, const cr::ClaudeAgentRow& row) {
  if (!row.pid) return true;
  const std::uint32_t pid = *row.pid;
  // These are not session pids: kill() with 0 addresses the caller's own process group, and 1 is
  // the init process.
  if (pid < 2) return false;
  auto recorded = roster_proc_start(world, short_id, pid);
  auto live = world.start_time(pid);
  // A pid alone proves nothing, since the system reuses it; the recorded and the live start must
  // agree before a signal goes out.
  if (!recorded || !live || !process_proof::same_start_time(*recorded, *live)) return false;
  world.terminate(pid, *live);
  world.pause(kSettlePause);
  // The row passed in predates the signal, so the verdict comes from a fresh one; a pid still
  // reported there means the session has not ended.
  auto again = agents_roster_row(world, short_id);
  return !again || !again->pid;
}

void give_up(const StopWorld& world, const std::string& short_id) {
  auto row = agents_roster_row(world, short_id);
  // The row is read afresh, and the message appears only for a stopped session that still has a
  // pid. A watch that merely ran out on a running session ends silently.
  if (!row || !stopped_state(row->state) || !row->pid) return;
  std::ostream& err = world.err ? *world.err : std::cerr;
  err << "gc: claude session " << short_id
      << " survived the stop ask and claude still reports its pid; the row stays. The override for a session "
         "claude's supervisor respawns is `jiv agents rm`.\n";
}

}  // namespace

StopWorld live_world(std::chrono::seconds ask_bound) {
  StopWorld w;
  w.roster = [] { return cr::ClaudeRoster::load_default(); };
  w.agents = [] { return cr::read_all_agents(); };
  // The bound is captured by value because the lambda outlives this call.
  w.ask_stop = [ask_bound](const std::string& id) {
    return lifecycle_stop::bounded_claude_stop_in(ask_bound, id, std::nullopt).success();
  };
  w.pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  w.process_table = [] { return census::process_table(); };
  w.start_time = [](std::uint32_t pid) { return process_proof::process_start_time(pid); };
  w.terminate = [](std::uint32_t pid, std::uint64_t start) { (void)process_proof::signal_proven(pid, start, SIGTERM); };
  return w;
}

RosterLook roster_lists(const StopWorld& world, const std::string& short_id,
                        const std::optional<std::string>& session_id) {
  auto roster = world.roster();
  if (!roster) return {false, true};
  if (roster->find(short_id)) return {true, false};
  if (session_id && roster->find(*session_id)) return {true, false};
  return {false, false};
}

RosterLook roster_lists(const std::string& short_id, const std::optional<std::string>& session_id) {
  return roster_lists(live_world(), short_id, session_id);
}

std::optional<std::uint64_t> roster_proc_start(const StopWorld& world, const std::string& short_id,
                                               std::uint32_t pid) {
  auto roster = world.roster();
  if (!roster) return std::nullopt;
  const cr::RosterWorker* worker = roster->find(short_id);
  if (!worker || !worker->pid || *worker->pid != pid) return std::nullopt;
  return worker->proc_start;
}

std::optional<std::uint64_t> roster_proc_start(const std::string& short_id, std::uint32_t pid) {
  return roster_proc_start(live_world(), short_id, pid);
}

std::optional<cr::ClaudeAgentRow> agents_roster_row(const StopWorld& world, const std::string& short_id) {
  cr::ClaudeAgentsSnapshot snap = world.agents();
  if (snap.unknown) return std::nullopt;
  for (const auto& row : snap.rows)
    if (row.short_id == short_id) return row;
  return std::nullopt;
}

std::optional<cr::ClaudeAgentRow> agents_roster_row(const std::string& short_id) {
  return agents_roster_row(live_world(), short_id);
}

std::vector<KillTarget> session_descendants(const StopWorld& world, std::uint32_t pid) {
  std::vector<KillTarget> out;
  auto table = world.process_table();
  for (std::uint32_t child : census::descendants(table, pid)) {
    if (child < 2) continue;
    // A child that exited after the table was read has no start time and drops out, as it could
    // not be pinned.
    if (auto start = world.start_time(child)) out.push_back({child, *start});
  }
  return out;
}

std::vector<KillTarget> kill_list(const StopWorld& world, const std::string& short_id,
                                  const std::optional<std::string>& session_id) {
  auto row = agents_roster_row(world, short_id);
  if (!row) return {};
  // The ids block the list only when both are known and differ.
  if (row->session_id && session_id && *row->session_id != *session_id) return {};
  if (!row->pid || *row->pid <= 1) return {};
  auto recorded = roster_proc_start(world, short_id, *row->pid);
  auto live = world.start_time(*row->pid);
  if (!recorded || !live || !process_proof::same_start_time(*recorded, *live)) return {};
  // The session's own pid is not on the list; only stopped_row_ends signals it, after the ask.
  return session_descendants(world, *row->pid);
}

bool stop_claude_confirmed(const state::RegistryEntry& row) { return stop_claude_confirmed(row, live_world()); }

bool stop_claude_confirmed(const state::RegistryEntry& row, const StopWorld& world) {
  // 1. Which session: the row's short id, else the roster's worker for its session id.
  std::string short_id;
  std::optional<std::string> session_id = row.harness_session_id;
  if (!row.short_id.empty()) {
    short_id = row.short_id;
  } else if (session_id && !text::trim(*session_id).empty()) {
    auto roster = world.roster();
    if (!roster) return false;
    const cr::RosterWorker* worker = roster->find(*session_id);
    if (!worker) return false;
    // The short id comes from the worker's own session id, so the later lookups and the ask use
    // one name.
    short_id = cr::short_session_id(worker->session_id);
  } else {
    return false;
  }

  // 2. Already gone: a readable roster that no longer lists it.
  if (gone_from_roster(world, short_id, session_id)) return true;

  // 3. The children to take down, each pinned by its start time before the ask.
  std::vector<KillTarget> targets = kill_list(world, short_id, session_id);

  // 4. The ask.
  if (!ask_on_own_thread(world, short_id)) return false;

  // 5. The children, then Claude's records until they show the end.
  for (const KillTarget& t : targets) {
    auto now = world.start_time(t.pid);
    // Exact equality holds only for the process pinned before the ask; a child that has exited, or
    // whose pid now belongs to another process, is left alone.
    if (now && *now == t.start) world.terminate(t.pid, t.start);
  }
  // Looking once before the first pause saves a second when the roster has already dropped the
  // session.
  if (gone_from_roster(world, short_id, session_id)) return true;
  for (int poll = 0; poll < kWatchPolls; ++poll) {
    world.pause(kPollPause);
    if (gone_from_roster(world, short_id, session_id)) return true;
    auto listed = agents_roster_row(world, short_id);
    // No row is no proof of an end here, so the watch goes on.
    if (!listed) continue;
    if (finished_state(listed->state)) return true;
    if (stopped_state(listed->state)) {
      if (stopped_row_ends(world, short_id, *listed)) return true;
      // One direct signal is all a stopped session gets; if its pid is still reported after that,
      // further polls are skipped.
      break;
    }
  }
  give_up(world, short_id);
  return false;
}

}  // namespace jiv::gc_claude_stop
