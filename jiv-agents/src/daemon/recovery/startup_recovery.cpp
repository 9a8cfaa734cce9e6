/*
 * Repairs registry rows and per-agent directories after an earlier daemon's end. A recovery run
 * quarantines interrupted temporaries, sorts out Codex thread rows and checks state files, and
 * under the destructive policy it also archives unowned directories and marks rows exited whose
 * process is gone. The registry passed in is a snapshot: the two destructive steps pick from it or
 * from the disk, then decide again on the rows update_registry hands them. Findings go both to the
 * journal and to the RecoveryReport. Short id healing is a separate transaction that a recovery
 * run does not call.
 */
#include "daemon/recovery/startup_recovery.h"

#include "daemon/thread_row/thread_identity.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/recovery/agent_state.h"
#include "daemon/thread_row/thread_identity.h"
#include "home/paths/paths_daemon.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/update.h"

namespace jiv::recovery {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// An empty emitter is accepted: the repairs still run and fill the report, and only the events are
// dropped.
void journal(const Emit& emit, const std::string& type, const Json& data) {
  if (emit) emit(type, data);
}

// An empty harness string counts as unset and falls back to the legacy provider.
std::string effective_harness(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

// Without a short id there is no directory to look up. A claude row is checked only when its host
// mode is set and is "interactive".
bool checked(const state::RegistryEntry& row) {
  if (row.short_id.empty()) return false;
  if (effective_harness(row) == "claude") return row.host_mode && *row.host_mode == "interactive";
  return true;
}

void check_state_file(const paths::AgentsHome& home, const state::RegistryEntry& row, const Emit& emit,
                      RecoveryReport& report) {
  auto file = paths::state_json(home, row.short_id);
  if (!file) return;
  auto inconsistent = [&](bool unreadable) {
    Json d = Json::object();
    d["short_id"] = row.short_id;
    d["reason"] = unreadable ? "unreadable_state_json" : "missing_state_json";
    journal(emit, "agent_inconsistent", d);
    report.inconsistent.emplace_back(row.short_id, unreadable);
  };
  // The result wraps an optional: an error means the file is there but unreadable, while success
  // with an empty optional means it is missing. Both are only reported; the file is not rewritten.
  auto loaded = agent_state::load_state(*file);
  if (!loaded) return inconsistent(true);
  if (!*loaded) return inconsistent(false);
  auto s = **loaded;
  if (!s.pty || !s.pty->drive) return;
  Json d = Json::object();
  // The session id is copied out first, because the reset below destroys the drive that holds it.
  if (s.pty->drive->session_id) d["session_id"] = *s.pty->drive->session_id;
  d["reason"] = "daemon_restart";
  s.pty->drive.reset();
  journal(emit, "drive_crashed", d);
  (void)agent_state::write_state_atomic(*file, s);
  report.cleared_drives.push_back(row.short_id);
}

// A path that cannot be read, or whose time lies in the future, counts as young, so a clock set
// back delays archiving. The bound is inclusive: with an age of 120 seconds, a path written 119
// seconds ago is young and one written 120 seconds ago is old.
bool older_than(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  auto written = std::chrono::system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec);
  return written <= now && now - written >= age;
}

// Directories no row owns. The names are read again under the registry's lock
// at the moment of the move, so a directory a spawn just made (and whose row it
// is about to write) is never taken: it is skipped while young, too.
void archive_orphans(const paths::AgentsHome& home, const Emit& emit, std::chrono::system_clock::time_point now,
                     RecoveryReport& report) {
  std::vector<std::string> candidates;
  std::error_code ec;
  fs::directory_iterator it(home.path(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // The link itself is examined, not its target, so a symlink to a directory is never a
    // candidate.
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    // Skipping dot names also keeps `.orphaned`, the archive itself, from being archived. The name
    // goes into a JSON event unchanged, hence the UTF-8 check.
    if (name.empty() || name[0] == '.' || !text::valid_utf8(name)) continue;
    struct stat st {};
    if (::stat((it->path() / "state.json").c_str(), &st) != 0) continue;
    // Both times must be old: the directory's changes when entries are created or renamed in it,
    // the file's when its content is written.
    if (!older_than(it->path(), now, kMinOrphanAge) || !older_than(it->path() / "state.json", now, kMinOrphanAge))
      continue;
    candidates.push_back(name);
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return;
  std::string stamp = time_text::compact_seconds(now);
  auto moved = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    // Ownership comes from the registry as this transaction sees it, so a row added since the scan
    // protects its directory.
    std::set<std::string> owned;
    for (const auto& r : reg.agents) owned.insert(r.short_id);
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& name : candidates) {
      if (owned.count(name)) continue;
      auto dest = paths::orphan_archive_dest(home, name, stamp);
      if (!dest) continue;
      std::error_code mec;
      fs::create_directories(home.path() / ".orphaned", mec);
      std::error_code rec;
      // A directory that cannot be renamed stays where it is and gets no event or report entry.
      fs::rename(home.path() / name, *dest, rec);
      if (!rec) out.emplace_back(name, *dest);
    }
    return out;
  });
  if (!moved) return;
  for (const auto& [name, dest] : *moved) {
    Json d = Json::object();
    d["short_id"] = name;
    d["archived_to"] = text::utf8_lossy(dest.string());
    journal(emit, "agent_orphan_state_archived", d);
    report.archived.push_back(name);
  }
}

// The caller must have checked that the row has a pid. The start time guards against a reused pid:
// a row recorded with start 100 is gone if that pid now belongs to a process started at 250. If
// either start time is unknown, an existing process counts as the row's own.
bool process_gone(const state::RegistryEntry& row) {
  std::uint32_t pid = *row.pid;
  // Signal 0 only tests for existence. Pid 0 must not reach kill, where it would mean the daemon's
  // own process group.
  if (pid < 2 || ::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  if (!row.pid_start_time) return false;
  auto started = process_proof::process_start_time(pid);
  return started && *started != *row.pid_start_time;
}

void reap_gone(const paths::AgentsHome& home, const state::Registry& registry, const Emit& emit,
               RecoveryReport& report) {
  auto sockets = paths::scan_worker_sockets(home);
  std::set<std::string> served(sockets.begin(), sockets.end());
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  for (const auto& row : registry.agents) {
    // A worker socket is taken as proof that the agent is still served, whatever its recorded pid
    // says.
    if (served.count(row.short_id) || !row.pid) continue;
    // A Codex thread agent's process is the shared app-server: its own recovery reopens it.
    if (std::holds_alternative<thread_row::ThreadIdentity>(thread_row::codex_thread_resume_identity(row))) continue;
    // A row already exited, failed or dead keeps its status and its exit time:
    // marking it exited again would make it look freshly gone to boot revival.
    if (!state::is_live(row.status)) continue;
    if (process_gone(row)) pairs.emplace_back(row.short_id, *row.pid);
  }
  if (pairs.empty()) return;
  std::set<std::pair<std::string, std::uint32_t>> set(pairs.begin(), pairs.end());
  auto r = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    for (auto& row : reg.agents) {
      // Matching on short id and pid together spares a row restarted since the snapshot: the pair
      // (abc, 100) does not match abc now running as pid 200.
      if (!row.pid || !set.count({row.short_id, *row.pid}) || !state::is_live(row.status)) continue;
      row.status = state::AgentStatus::Exited;
      row.inside_leg.reset();
      row.screen_state.reset();
    }
  });
  if (!r) journal(emit, "daemon_recovery_error", Json{{"op", "reap_orphans"}, {"error", r.error().message()}});
  for (const auto& [sid, pid] : pairs) {
    Json d = Json::object();
    d["short_id"] = sid;
    d["pid"] = pid;
    journal(emit, "agent_orphan_reaped", d);
    report.reaped.push_back(pid);
  }
}

}  // namespace

RecoveryReport recover_with_policy(const paths::AgentsHome& home, const state::Registry& registry, const Emit& emit,
                                   bool destructive, std::chrono::system_clock::time_point now) {
  RecoveryReport report;
  report.policy = destructive ? "destructive" : "preserve";
  report.interrupted_temps = quarantine_interrupted_write_temps(home.path(), emit, now);
  // Codex thread rows go through none of the checks below; one whose thread
  // identity cannot be used is named here, since the thread recovery skips it.
  for (const auto& row : registry.agents) {
    auto identity = thread_row::codex_thread_resume_identity(row);
    if (auto* refused = std::get_if<thread_row::IdentityRefusal>(&identity)) {
      Json d = Json::object();
      d["op"] = "resume_codex_thread";
      d["name"] = row.name;
      d["error"] = refused->text;
      journal(emit, "daemon_recovery_error", d);
    } else if (std::holds_alternative<thread_row::ThreadIdentity>(identity)) {
      report.codex_threads.push_back(row.name);
    }
  }
  for (const auto& row : registry.agents)
    if (checked(row)) check_state_file(home, row, emit, report);
  if (destructive) archive_orphans(home, emit, now, report);
  // Archiving runs even with an empty registry, where every old directory is unowned; reaping
  // needs rows to look at.
  if (destructive && !registry.agents.empty()) reap_gone(home, registry, emit, report);
  return report;
}

bool needs_short_id_healing(const state::RegistryEntry& row) {
  if (!row.harness || *row.harness != "claude" || row.mux) return false;
  if (row.short_id.size() < 9 || !row.harness_session_id || *row.harness_session_id != row.short_id) return false;
  // The first dash must sit at index 8, as in "1a2b3c4d-0000-4000-8000-000000000000", which heals
  // to "1a2b3c4d". The length test above keeps the eight-character range below in bounds.
  if (row.short_id.find('-') != 8) return false;
  return std::all_of(row.short_id.begin(), row.short_id.begin() + 8,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A healed short id has 8 characters and fails the length test, so a second run changes nothing
// and returns 0. The whole id stays in harness_session_id.
Result<std::size_t, state::StateError> heal_full_uuid_short_ids(const fs::path& registry) {
  return state::update_registry(registry, [](state::Registry& reg) {
    std::size_t n = 0;
    for (auto& row : reg.agents)
      if (needs_short_id_healing(row)) {
        row.short_id.resize(8);
        ++n;
      }
    return n;
  });
}

}  // namespace jiv::recovery
