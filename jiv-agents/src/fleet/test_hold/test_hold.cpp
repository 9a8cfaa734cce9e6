/*
 * Enforces the "tests" hold of the fleet stop file: while it is in force, test runs under live
 * agent sessions are killed, and once it is gone, the processes named in the pause store are
 * continued and an all-clear is sent. The reconcile step does this under a file lock: it reads the
 * store, then the stop file, acts, and writes or removes the store. That store is the memory
 * between calls, showing whether a hold was already taken up and still has to be lifted. Placing a
 * hold for an overloaded machine writes the stop file first and then runs the same step.
 */
#include "fleet/test_hold/test_hold.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "drivers/claude/supervisor_roster.h"
#include "fleet/incident/fleet_incident.h"
#include "fleet/test_run/test_command.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "os/atomic_file/atomic_file.h"
#include "os/census/census.h"
#include "os/file_lock/file_lock.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/axes.h"

namespace jiv::test_hold {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Long enough that a second reconcile waits for the first to finish instead of giving up.
constexpr std::chrono::milliseconds kLockWait = std::chrono::hours(24);

Result<std::string, std::string> announce_to_all(const std::string& body) {
  return announce::announce_all("jiv/fleet-incident", "test-hold", body);
}

// A failed send does not stop the caller: the error is kept in the outcome and the work goes on.
void announce_by(Outcome& out, Announcer send, const std::string& body) {
  auto r = send(body);
  if (r)
    out.announced = *r;
  else
    out.announce_error = r.error();
}

std::string_view file_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Judges by the leading words: a cargo test call, pytest by its file name, or a Python interpreter
// that runs pytest as a script or with -m. Directories are cut off first, so "/venv/bin/pytest"
// counts as "pytest".
bool is_test_command(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  if (test_run::cargo_test_args_start(w)) return true;
  const std::string_view name = file_name(w[0]);
  if (name == "pytest" || name == "py.test") return true;
  if (!test_run::is_python_interpreter(name)) return false;
  // An installed pytest is often a script with an interpreter line, so the process table shows the
  // interpreter first and the script's path second.
  if (w.size() > 1 && (file_name(w[1]) == "pytest" || file_name(w[1]) == "py.test")) return true;
  return test_run::has_dash_m_module(w, "pytest");
}

// The pids of the live agent sessions: a row's own pid, else the pids of the
// Claude background workers its short id names.
std::set<uint32_t> agent_pids(const paths::AgentsHome& home) {
  std::vector<std::string> notes;
  const auto rows = spawn_gate::live_rows(home.registry_json(), notes);
  auto roster = claude_roster::ClaudeRoster::load_default();
  std::set<uint32_t> out;
  for (const auto& row : rows) {
    if (row.pid) {
      out.insert(*row.pid);
      continue;
    }
    // Without a pid, a short id or a roster there is nothing to tie the row to a process, so it
    // adds none.
    if (row.short_id.empty() || !roster) continue;
    for (const auto& worker : roster->workers_deduped()) {
      const auto& w = worker.get();
      // Compares the session id up to its first dash: "1a2b-77" belongs to short id "1a2b". An id
      // without a dash is compared whole.
      if (w.session_id.substr(0, w.session_id.find('-')) != row.short_id) continue;
      if (w.pid)
        out.insert(*w.pid);
      else if (w.repl_pid)
        out.insert(*w.repl_pid);
    }
  }
  return out;
}

std::map<uint32_t, std::vector<uint32_t>> children_of(const std::vector<census::ProcessRow>& table) {
  std::map<uint32_t, std::vector<uint32_t>> out;
  for (const auto& r : table) out[r.ppid].push_back(r.pid);
  return out;
}

// The process group `pid` leads, when none of this process's own chain is in
// it: only then may the whole group be killed.
bool leads_foreign_group(uint32_t pid, const std::set<uint32_t>& self) {
  // A group id of 0 would mean the caller's own group, and 1 belongs to init. For a process that
  // is gone getpgid returns -1, which never equals the pid.
  if (pid <= 1 || ::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) return false;
  // Checks the ancestors as well, since a group kill would also take down a parent that shares the
  // group.
  for (uint32_t s : self)
    if (::getpgid(static_cast<pid_t>(s)) == static_cast<pid_t>(pid)) return false;
  return true;
}

// True only when the signal went to the process with this start time. With signal 0 nothing is
// delivered, so the call serves as a pure identity check.
bool sent(uint32_t pid, uint64_t start, int sig) {
  return process_proof::signal_proven(pid, start, sig) == process_proof::SignalOutcome::sent;
}

// Kills one target once it is shown to be the process the table saw: its
// group when it leads one, else its live descendants and then itself. Every
// single signal is pinned to the start time it was seen with.
enum class Killed { none, one, group };

Killed kill_target(uint32_t pid, const std::set<uint32_t>& self) {
  const auto first = census::start_time_micros(pid);
  const auto second = census::start_time_micros(pid);
  // A missing start time means there is nothing to identify, and two readings that differ mean the
  // pid cannot be pinned to one process.
  if (!first || !second || *first != *second) return Killed::none;
  // The group id cannot pass to another group while its leader, proven just
  // now, is alive; the proof goes right before the group signal.
  if (leads_foreign_group(pid, self) && sent(pid, *first, 0) && ::killpg(static_cast<pid_t>(pid), SIGKILL) == 0)
    return Killed::group;
  // Stopped first, so it starts no child between the look and the kills.
  (void)sent(pid, *first, SIGSTOP);
  // Read again after the stop, because the caller's table may lack children started since it was
  // taken.
  const auto table = census::process_table();
  const auto kids = children_of(table);
  std::set<uint32_t> zombies;
  for (const auto& r : table)
    if (r.stat.state == 'Z') zombies.insert(r.pid);
  std::vector<uint32_t> below, queue{pid};
  // Keeps a pid from being queued twice, so the walk ends even if the table holds a loop. Zombies
  // and this process's own chain are walked through but not listed for killing.
  std::set<uint32_t> seen{pid};
  while (!queue.empty()) {
    const uint32_t at = queue.back();
    queue.pop_back();
    if (auto it = kids.find(at); it != kids.end())
      for (uint32_t c : it->second)
        if (seen.insert(c).second) {
          queue.push_back(c);
          if (!zombies.count(c) && !self.count(c)) below.push_back(c);
        }
  }
  bool any = false;
  for (uint32_t c : below)
    if (auto start = census::start_time_micros(c); start && sent(c, *start, SIGKILL)) any = true;
  // SIGKILL also ends a stopped process, so no SIGCONT is needed first. The start time from the
  // top of the function is used, so a pid reused meanwhile is not hit.
  if (sent(pid, *first, SIGKILL)) any = true;
  // One landed signal is enough for `one`, even if it reached a descendant and not the target.
  return any ? Killed::one : Killed::none;
}

// Up to three rounds of finding the test runs under the agents and killing them
// (a round can miss what a dying run starts meanwhile).
uint64_t kill_test_runs(const paths::AgentsHome& home, const PauseState* held) {
  const std::set<uint32_t> roots = agent_pids(home);
  // Carries over between rounds, so a pid is tried once. Pids in the store's paused list are
  // entered up front: they are not targeted here and stay there to be resumed.
  std::set<uint32_t> seen;
  if (held)
    for (const auto& [pid, start] : held->paused) seen.insert(pid);
  uint64_t killed = 0;
  for (int round = 0; round < 3; ++round) {
    const auto table = census::process_table();
    std::map<uint32_t, uint32_t> parents;
    for (const auto& r : table) parents[r.pid] = r.ppid;
    std::set<uint32_t> self;
    // Collects this process and its ancestors, stopping before pid 1. They must not become
    // targets, as the reconcile may itself run below an agent session. A repeated pid makes the
    // insert fail, which ends the loop.
    for (uint32_t at = static_cast<uint32_t>(::getpid()); at > 1 && self.insert(at).second;) {
      auto it = parents.find(at);
      if (it == parents.end()) break;
      at = it->second;
    }
    const auto kids = children_of(table);
    std::set<uint32_t> targets;
    std::vector<uint32_t> queue;
    for (const auto& r : table)
      if (pick(r, roots, parents)) queue.push_back(r.pid);
    // Widens the picked runs to all their descendants. A pid of the own chain is left out, and its
    // children are not reached through it.
    while (!queue.empty()) {
      const uint32_t at = queue.back();
      queue.pop_back();
      if (self.count(at) || !targets.insert(at).second) continue;
      if (auto it = kids.find(at); it != kids.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
    }
    if (targets.empty()) break;
    // Taken from this round's table, because the groups of killed processes can no longer be
    // looked up afterwards.
    std::map<uint32_t, std::int32_t> group_of;
    for (const auto& r : table) group_of[r.pid] = r.stat.pgrp;
    // Going upwards usually meets a group's leader before its children. If 500 leads a group with
    // 501 and 502, killing that group adds one to the count and marks all three as handled.
    for (uint32_t pid : targets) {  // ascending
      if (!seen.insert(pid).second) continue;
      const Killed how = kill_target(pid, self);
      if (how == Killed::none) continue;
      ++killed;
      // A group killed whole counts once: its other targets went with it.
      if (how == Killed::group)
        for (uint32_t other : targets)
          if (group_of[other] == static_cast<std::int32_t>(pid)) seen.insert(other);
    }
  }
  return killed;
}

}  // namespace

void announce(Outcome& out, const std::string& text) { announce_by(out, announce_to_all, text); }

bool pick(const census::ProcessRow& row, const std::set<uint32_t>& roots, const std::map<uint32_t, uint32_t>& parents) {
  // A zombie has already ended and only waits for its parent.
  if (row.stat.state == 'Z') return false;
  std::vector<std::string> words;
  // Splits at white space, so a quoted argument with spaces falls apart into several words.
  std::istringstream in(row.command);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  if (!is_test_command(words)) return false;
  uint32_t at = row.pid;
  // Compares the process itself and up to 63 ancestors. The limit also ends the climb if the
  // parent links form a loop.
  for (int compared = 0; compared < 64; ++compared) {
    if (roots.count(at)) return true;
    auto it = parents.find(at);
    // An unknown parent, or reaching pid 1 or 0, means that no agent session is above this
    // process.
    if (it == parents.end() || it->second <= 1) return false;
    at = it->second;
  }
  return false;
}

// Writes the form that parse_pause reads back: each paused process is a pair of pid and start
// time, and `announced` is null when nothing was sent.
std::string pause_text(const PauseState& s) {
  Json j = Json::object();
  j["generation"] = s.generation;
  Json paused = Json::array();
  for (const auto& [pid, start] : s.paused) paused.push_back(Json::array({pid, start}));
  j["paused"] = std::move(paused);
  j["announced"] = s.announced ? Json(*s.announced) : Json(nullptr);
  return json_text::compact_dumps(j, false);
}

namespace {

// The position in this list is the field number that take_pause_field tests, so the two must
// change together.
constexpr std::array<std::string_view, 3> kPauseFields = {"generation", "paused", "announced"};

Result<void, std::string> take_pause_field(std::size_t field, const Json& v, PauseState& s) {
  if (field == 0) {
    JIV_ASSIGN_OR_RETURN(s.generation, json_text::unsigned_field(v, UINT64_MAX, "u64"));
    return {};
  }
  if (field == 2) {
    if (v.is_null()) {
      s.announced.reset();
      return {};
    }
    JIV_ASSIGN_OR_RETURN(s.announced, json_text::string_field(v));
    return {};
  }
  if (!v.is_array()) return Err(json_text::invalid_type(v, "a sequence"));
  // The list read here replaces what `s` held and is not added to it.
  s.paused.clear();
  for (const Json& pair : v) {
    if (!pair.is_array()) return Err(json_text::invalid_type(pair, "a tuple of size 2"));
    if (pair.size() < 2) return Err("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    if (pair.size() > 2) return Err("invalid length " + std::to_string(pair.size()) + ", expected fewer elements in array");
    // The upper limit is checked here, which is why the cast to 32 bits below loses nothing.
    JIV_ASSIGN_OR_RETURN(auto pid, json_text::unsigned_field(pair[0], UINT32_MAX, "u32"));
    JIV_ASSIGN_OR_RETURN(auto start, json_text::unsigned_field(pair[1], UINT64_MAX, "u64"));
    s.paused.emplace_back(static_cast<uint32_t>(pid), start);
  }
  return {};
}

}  // namespace

Result<PauseState, std::string> parse_pause(std::string_view text) {
  PauseState s;
  auto read = json_text::read_struct(text, kPauseFields, 2, "PauseState",
                                     [&](std::size_t field, const Json& v) { return take_pause_field(field, v, s); });
  // On an error the partly filled state is thrown away with the local variable.
  if (!read) return Err(read.error().message());
  return s;
}

std::optional<std::string> Outcome::line() const {
  // A call that did nothing has no line to show. With two runs killed and no announcement, the
  // text is "tests: paused 0, resumed 0, killed 2".
  if (!announced && !announce_error && paused == 0 && resumed == 0 && killed == 0) return std::nullopt;
  std::string l = "tests: paused " + std::to_string(paused) + ", resumed " + std::to_string(resumed) + ", killed " +
                  std::to_string(killed);
  if (announced)
    l += "; announced " + *announced;
  else if (announce_error)
    l += "; announcement failed: " + *announce_error;
  return l;
}

Result<Outcome, std::string> reconcile(const paths::AgentsHome& home, Announcer send) {
  // An empty callable selects the real announcement to everyone; callers pass their own to
  // redirect it.
  if (!send) send = announce_to_all;
  const fs::path dir = home.path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(dir.string() + ": " + ec.message());
  const fs::path store = dir / "test-pause.json";
  // The lock has its own file because the store is replaced and removed below, and a lock on it
  // would stay with the old file. It is taken before the store is read, so two calls cannot act on
  // the same state.
  const fs::path lock_path = dir / "test-pause.json.lock";
  auto lock = file_lock::open_and_lock(lock_path, 0666, kLockWait);
  if (!lock) return Err(lock.error());

  // A store that does not read names no process to resume; a hold still in force
  // writes it anew.
  std::optional<PauseState> held;
  if (auto text = safe_read::read_regular(store, safe_read::kSmallRecordCap))
    if (auto read = parse_pause(*text)) held = std::move(*read);

  Outcome out;
  auto verdict = fleet_incident::read_at(fleet_incident::fleet_stop_path(home));
  // With an unreadable stop file it is unknown whether the hold still stands, so nothing is killed
  // or resumed, and the store stays for a later call.
  if (std::holds_alternative<fleet_incident::Unavailable>(verdict)) return out;
  const auto* stopped = std::get_if<fleet_incident::Stopped>(&verdict);
  // A stop that does not cover tests goes on to the lifting part, just like no stop at all.
  if (stopped && stopped->record.holds_scope("tests")) {
    const auto& record = stopped->record;
    // Runs on each call while the hold lasts, so test runs started since the last one are ended
    // too.
    out.killed = kill_test_runs(home, held ? &*held : nullptr);
    PauseState next;
    // The generation follows the current stop record, while the paused list and the announcement
    // carry over, so a renewed hold is not announced again.
    next.generation = record.generation;
    if (held) {
      next.paused = held->paused;
      next.announced = held->announced;
    } else {
      // Announced once per hold: when its store is first written.
      std::string lead = record.changed_by == "machine_watch"
                             ? record.reason +
                                   ". Running fleet tests end now (CI covers them) until it cools down. New workers "
                                   "pause too if it stays this busy."
                             : "Tests are held by " + record.changed_by + " (" + record.reason + ").";
      announce_by(out, send, lead + " Keep coding. Do not rerun tests. Wait for the all-clear.");
      // Stays empty when the send failed. The store is written all the same, so the next call
      // treats the hold as already taken up.
      next.announced = out.announced;
    }
    if (auto w = atomic_file::write_file_atomic(store, pause_text(next)); !w)
      return Err(store.string() + ": " + w.error().message());
    return out;
  }
  // No hold and no store means nothing to lift. This also keeps the all-clear from being sent
  // again on later calls.
  if (!held) return out;
  // Only a process that still has the stored start time is continued and counted; a pid that has
  // passed to another process is left alone.
  for (const auto& [pid, start] : held->paused)
    if (process_proof::signal_proven(pid, start, SIGCONT) == process_proof::SignalOutcome::sent) ++out.resumed;
  announce_by(out, send, "All clear: the test hold is lifted. Tests may run again.");
  // Removed last, so a call cut short before this point leaves the store, and the next one resumes
  // the processes again. A false return without an error means that the file was already gone,
  // which is fine.
  if (!fs::remove(store, ec) && ec) return Err(store.string() + ": " + ec.message());
  return out;
}

// Returns the summary line when a hold was placed, an empty optional when the existing stop file
// was left alone, and an error when placing or enforcing it failed.
Result<std::optional<std::string>, std::string> hold_for_runaway(const paths::AgentsHome& home,
                                                                 const std::string& reason, uint64_t ttl_secs,
                                                                 Announcer announce) {
  const fs::path stop = fleet_incident::fleet_stop_path(home);
  // Any stop in force already says what runs; an unreadable one is the
  // operator's to mend, never overwritten.
  if (!std::holds_alternative<fleet_incident::Clear>(fleet_incident::read_at(stop))) return std::optional<std::string>{};
  // Keeps the product with 1000 below from wrapping round to a short span.
  if (ttl_secs > UINT64_MAX / 1000) return Err(std::string("TTL is too large"));
  auto expiry = fleet_incident::expires_after(ttl_secs * 1000);
  if (!expiry) return Err(expiry.error());
  fleet_incident::RecordMetadata meta;
  meta.expires_at = *expiry;
  meta.origin = "machine_watch";
  // The stop file has to be in place before the reconcile, which reads it from disk to learn that
  // tests are held.
  auto written = fleet_incident::write_transition_with_metadata(stop, "stopped", reason, std::string("machine_watch"),
                                                                {"tests"}, meta);
  if (!written) return Err(written.error());
  auto out = reconcile(home, announce);
  // The stop written above stays in force even when this step fails, so a later reconcile can
  // still act on it.
  if (!out) return Err(out.error());
  return std::optional<std::string>{
      "tests held first (generation " + std::to_string(written->generation) + ", " + std::to_string(out->killed) +
      " ended)"};
}

}  // namespace jiv::test_hold
