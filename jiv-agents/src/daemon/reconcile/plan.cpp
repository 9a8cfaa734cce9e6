/*
 * Decides what status and liveness word each registry row should get, without changing the rows.
 * plan_reconcile sends a row down one of three routes, by codex thread, by handle (short id, pid
 * or mux) or by indirect evidence, and returns the changes with a summary of the pass.
 * plan_team_revivals is a separate plan that looks for exited team rows whose Claude worker is
 * still running. Questions to the system go mostly through PlanProbes, which live_probes fills
 * with real calls. An unset status or liveness in a change means that the plan has nothing to say
 * about it.
 */
#include "daemon/reconcile/plan.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text/text.h"
#include "daemon/lane_provider/provider.h"
#include "daemon/reconcile/socket_probe.h"
#include "drivers/claude/supervisor_roster.h"
#include "os/process_proof/process_proof.h"

namespace jiv::reconcile {

namespace {

using state::AgentStatus;
using state::RegistryEntry;

// Both tests rest on the order in which AgentStatus is declared: is_active takes everything up to
// Live, is_running starts at Ready. Adding or moving a status changes what they accept.
bool is_active(AgentStatus s) { return static_cast<int>(s) <= static_cast<int>(AgentStatus::Live); }
bool is_running(AgentStatus s) { return s >= AgentStatus::Ready && s <= AgentStatus::Live; }

// A pid below 2 names no agent process (0 is our own group, 1 is init).
bool pid_gone(uint32_t pid, const PlanProbes& p) { return pid < 2 || !p.pid_answers(pid); }

// Reused: the kernel still knows the pid but it started at another time.
bool pid_reused(const RegistryEntry& row, const PlanProbes& p) {
  // Reuse has to be proven. A missing pid, a missing recorded start time or an unreadable live one
  // all count as not reused.
  if (!row.pid || !row.pid_start_time) return false;
  auto live = p.start_time(*row.pid);
  return live && !process_proof::same_start_time(*row.pid_start_time, *live);
}

bool start_time_passes(const RegistryEntry& row, const PlanProbes& p) { return !pid_reused(row, p); }

std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(text::trim(*s)) : std::string(); }

bool rollout_matches(const RegistryEntry& row, const std::optional<RolloutIndex>& idx) {
  if (!idx) return false;
  auto id = trimmed(row.harness_session_id);
  // An empty id is found in any string, so without this check every rollout file would match the
  // row.
  if (id.empty()) return false;
  // The id may stand anywhere after the prefix: "ab12" matches "rollout-2024-ab12.jsonl".
  for (const auto& [name, mtime] : *idx)
    if (name.size() >= 8 && name.starts_with("rollout-") && name.find(id) != std::string::npos) return true;
  return false;
}

// Unmeasured is kept apart from Dead because a missing answer must not be written down as a death.
enum class Evidence { Alive, Dead, Unmeasured };

// Without a prober there is no indirect evidence: unmeasured.
bool evidence_alive(const RegistryEntry& row, const PlanProbes& p) { return p.liveness_full && p.liveness_full(row); }

// The checks run from strongest to weakest, and the first that speaks for the row ends the
// decision: the thread probe, then the liveness evidence, then an open PR. Failing all three, the
// row becomes Orphaned or Exited.
ReconcileChange plan_codex_thread(const RegistryEntry& row, const PlanInputs& in, const PlanProbes& p) {
  ReconcileChange ch;
  ch.name = row.name;
  Evidence ev;
  if (row.pid && (pid_gone(*row.pid, p) || pid_reused(row, p)))
    ev = Evidence::Dead;
  else
    ev = evidence_alive(row, p) ? Evidence::Alive : Evidence::Unmeasured;
  if (p.codex_thread_live(row)) {
    ch.liveness = "alive";
    return ch;
  }
  if (ev == Evidence::Alive) {
    ch.liveness = "alive";
    if (row.status == AgentStatus::Orphaned) ch.status = AgentStatus::Live;
    return ch;
  }
  // An unmeasured row gets no liveness word here, though its status may still change below.
  if (ev == Evidence::Dead) ch.liveness = "dead";
  if (p.open_pr && p.open_pr(row)) {
    if (row.status == AgentStatus::Orphaned) ch.status = AgentStatus::Live;
    return ch;
  }
  // Something left to resume from (its log or its rollout) makes it orphaned rather than gone.
  bool resumable = (row.log_path && p.file_exists(*row.log_path)) || rollout_matches(row, in.rollouts);
  ch.status = resumable ? AgentStatus::Orphaned : AgentStatus::Exited;
  return ch;
}

// Settles a row that has a short id, a pid or a mux. A tracked pid decides death by itself;
// reachability is asked after that, and it then governs the status and, for rows without a tracked
// pid, the liveness word too.
ReconcileChange plan_handle(const RegistryEntry& row, const PlanInputs& in, const PlanProbes& p,
                            ReconcileOutcome& out) {
  ReconcileChange ch;
  ch.name = row.name;
  bool interactive = row.host_mode && *row.host_mode == "interactive";
  // A pid speaks for the row only when the row has a mux or is interactive. For other rows it is
  // merely a condition on recovery further down.
  bool pid_tracked = row.pid && (row.mux || interactive);

  // A row's own pid gone or reused settles it whatever its reachability says,
  // so its socket and store are not probed at all (the probes only read).
  if (pid_tracked) {
    bool gone = pid_gone(*row.pid, p);
    bool reused = !gone && pid_reused(row, p);
    if (gone || reused) {
      ch.status = AgentStatus::Exited;
      // Marks the exit as proven rather than inferred, a difference that decides whether a status
      // change goes through on a timer pass.
      ch.pid_proven = true;
      ch.liveness = "dead";
      return ch;
    }
    ch.liveness = "alive";
  }

  // Reachability: the worker socket first, the provider's probe only when it fails.
  std::optional<bool> reachable;
  std::optional<std::string> probe_error;
  // With an empty short id the path would collapse to a worker.sock directly under the agents
  // home, which belongs to no row, so the socket is skipped.
  bool worker = !row.short_id.empty() && p.worker_answers(in.agents_home / row.short_id / "worker.sock");
  if (worker) {
    reachable = true;
  } else {
    auto r = p.reachability(row);
    if (r)
      reachable = *r;
    else
      probe_error = r.error();
  }

  // A failed probe says neither up nor down. The status is left alone and the error is reported; a
  // tracked pid keeps the "alive" it earned above.
  if (probe_error) {
    out.inconsistent.emplace_back(row.name, *probe_error);
    if (!pid_tracked) ch.liveness = "unmeasured";
    return ch;
  }
  // Reading the value is valid here: without a probe error, one of the branches above has set it.
  if (*reachable) {
    // An answer alone does not bring an orphan back if the row holds a pid that is gone or reused,
    // since something else may be answering.
    if (row.status == AgentStatus::Orphaned && (!row.pid || (!pid_gone(*row.pid, p) && start_time_passes(row, p)))) {
      ch.status = AgentStatus::Live;
      out.recovered.push_back(row.name);
    }
    if (!pid_tracked) ch.liveness = "alive";
    return ch;
  }
  if (!pid_tracked) ch.liveness = "dead";
  // For an interactive row, being unreachable affects at most the liveness word, never the status.
  if (interactive) return ch;
  // A row with both a mux and a pid has already passed the pid check, so silence does not orphan
  // it. is_active also keeps a row that is already past Live from being orphaned again.
  if ((!row.mux || !row.pid) && is_active(row.status)) {
    ch.status = AgentStatus::Orphaned;
    out.orphans.push_back(row.name);
  }
  return ch;
}

// The session id is tried first and the short id is the fallback. The pointer leads into the
// roster held by the inputs, so it must not outlive them.
const claude_roster::RosterWorker* roster_find(const RegistryEntry& row, const PlanInputs& in) {
  if (!in.roster) return nullptr;
  const claude_roster::RosterWorker* w = nullptr;
  if (row.harness_session_id) w = in.roster->find(*row.harness_session_id);
  if (!w && !row.short_id.empty()) w = in.roster->find(row.short_id);
  return w;
}

ReconcileChange plan_indirect(const RegistryEntry& row, const PlanInputs& in, const PlanProbes& p,
                              ReconcileOutcome& out) {
  ReconcileChange ch;
  ch.name = row.name;
  bool alive = evidence_alive(row, p);
  // No evidence gives no word rather than "dead", so the row's earlier liveness word stays.
  auto alive_or_none = [&]() { return alive ? std::optional<std::string>("alive") : std::nullopt; };
  // An open PR is tested before the exits below, so it keeps such a row from being ended, and
  // lifts an orphan back to Live.
  if (p.open_pr && p.open_pr(row)) {
    if (row.status == AgentStatus::Orphaned) ch.status = AgentStatus::Live;
    ch.liveness = alive_or_none();
    return ch;
  }
  if (state::is_terminal(row.status)) {
    ch.liveness = alive_or_none();
    return ch;
  }
  if (harness_name(row) != "claude") {
    ch.status = AgentStatus::Exited;
    ch.liveness = alive ? "alive" : "dead";
    return ch;
  }
  // Until the roster is loaded, a row's absence from it proves nothing. Without this return, every
  // unlisted Claude row would be marked Exited.
  if (!in.roster_loaded) {
    ch.liveness = alive_or_none();
    return ch;
  }
  const auto* worker = roster_find(row, in);
  if (!worker) {
    ch.status = AgentStatus::Exited;
    ch.liveness = alive ? "alive" : "dead";
    return ch;
  }
  // Listed by the Claude daemon, running by our record, and nothing to confirm it.
  if (is_running(row.status) && !alive) {
    ch.status = AgentStatus::Orphaned;
    ch.liveness = "unmeasured";
    out.orphans.push_back(row.name);
    return ch;
  }
  ch.liveness = alive_or_none();
  return ch;
}

}  // namespace

// An empty harness counts as missing and falls back to the older field. The result refers into the
// row, so it is valid only while the row is.
const std::string& harness_name(const RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

namespace {

// What each store probe of a sweep may take.
constexpr std::chrono::milliseconds kReachabilityBudget{250};

// The row as the harness's probe sees it: Claude's store is keyed by the short id,
// every other harness's by its own session id.
provider::AgentEntry probe_entry(const RegistryEntry& row) {
  provider::AgentEntry e;
  e.name = row.name;
  e.provider = harness_name(row);
  e.cwd = row.cwd;
  e.substrate = row.substrate;
  if (e.provider == "claude")
    e.session_id = row.short_id;
  else
    e.session_id = row.harness_session_id ? row.harness_session_id : row.session_id;
  return e;
}

}  // namespace

PlanProbes live_probes() {
  PlanProbes p;
  p.pid_answers = [](uint32_t pid) {
    // Past the signed range a pid would reach kill() as a process group.
    if (pid > 2147483647U) return false;
    // Signal 0 delivers nothing; it only asks whether the pid could be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
  };
  p.start_time = [](uint32_t pid) { return process_proof::process_start_time(pid); };
  p.worker_answers = [](const std::filesystem::path& sock) {
    return connect_unix(sock, std::chrono::milliseconds(250)) == Connect::Listening;
  };
  p.reachability = [](const RegistryEntry& row) -> Result<bool, std::string> {
    const provider::Provider* prov = provider::for_name(harness_name(row));
    // An error rather than false: the planner then lists the row as inconsistent instead of
    // treating it as down.
    if (!prov) return Err(std::string("unknown provider; cannot probe reachability"));
    auto r = prov->reachability(probe_entry(row), kReachabilityBudget);
    if (!r) return Err(r.error().message());
    return *r;
  };
  p.codex_thread_live = [](const RegistryEntry&) { return true; };
  p.file_exists = [](const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
  };
  p.now = []() { return std::chrono::steady_clock::now(); };
  return p;
}

// Plans rows in order until the time budget is spent. Each row reached yields one change, even if
// it holds only the name.
std::pair<std::vector<ReconcileChange>, ReconcileOutcome> plan_reconcile(const std::vector<RegistryEntry>& rows,
                                                                         const PlanInputs& in,
                                                                         const PlanProbes& probes) {
  std::vector<ReconcileChange> changes;
  ReconcileOutcome out;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(probes.now() - in.clock_start);
    // Checked before each row, so a slow probe can overrun the budget but no further row is
    // started. Stopping at index 7 of 10 reports 3 remaining. The elapsed time is cut to whole
    // seconds: 2.9 counts as 2.
    if (elapsed > kPlanBudget) {
      out.remaining_count = rows.size() - i;
      break;
    }
    const auto& row = rows[i];
    std::string h = harness_name(row);
    bool interactive = row.host_mode && *row.host_mode == "interactive";
    ReconcileChange ch;
    // This case must come first, because such a thread may also have a pid and would otherwise be
    // planned as a handle row.
    if (h == "codex" && interactive && row.short_id.empty() && !row.mux)
      ch = plan_codex_thread(row, in, probes);
    else if (!row.short_id.empty() || row.pid || row.mux)
      ch = plan_handle(row, in, probes, out);
    else
      ch = plan_indirect(row, in, probes, out);
    // Lists rows with a planned status, which may equal the one they already have; real
    // transitions are sorted out when the changes are applied.
    if (ch.status) out.updated.push_back(row.name);
    changes.push_back(std::move(ch));
  }
  return {std::move(changes), std::move(out)};
}

// Revives a row only when nothing contradicts it and something confirms it. The two returned lists
// run in step.
std::pair<std::vector<ReconcileChange>, std::vector<std::string>> plan_team_revivals(
    const std::vector<RegistryEntry>& rows, const PlanInputs& in, const PlanProbes& probes) {
  std::vector<ReconcileChange> changes;
  std::vector<std::string> names;
  if (!in.roster_loaded || rows.empty()) return {changes, names};
  for (const auto& row : rows) {
    if (row.status != AgentStatus::Exited || !row.role_scope || harness_name(row) != "claude") continue;
    const auto* w = roster_find(row, in);
    if (!w || !w->pid) continue;
    if (*w->pid > 0 && process_proof::roster_death::pid_is_gone(*w->pid)) continue;
    // Two known start times that differ mean the listed worker is not the process this row
    // recorded. If either is unknown, the check is passed over.
    if (w->proc_start && row.pid_start_time && *w->proc_start != *row.pid_start_time) continue;
    if (row.pid && (pid_gone(*row.pid, probes) || pid_reused(row, probes))) continue;
    // The checks above can only rule a row out. This one demands a positive sign, so without a
    // liveness prober nothing is revived.
    if (!evidence_alive(row, probes)) continue;
    ReconcileChange ch;
    ch.name = row.name;
    ch.liveness = "alive";
    ch.revival = true;
    ch.status = AgentStatus::Live;
    changes.push_back(std::move(ch));
    names.push_back(row.name);
  }
  return {changes, names};
}

}  // namespace jiv::reconcile
