/*
 * Builds the list of running workers from two sources and turns it into JSON rows. `census` first
 * takes the roster runs whose process lives, then adds the registry rows that a process, the
 * roster or a held claim vouches for, folding a row into the roster run named by its short id.
 * `worker_rows` joins that result with truth probes, a session join and memory sizes, and puts the
 * largest memory first. Both must get the same registry span, because a worker refers to its row
 * by index. Process and claim checks go through `Probes`, so a caller can replace them.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "daemon/list_rows/list_rows.h"
#include "fleet/top/top.h"
#include "os/census/census.h"

namespace jiv::agents_top {

namespace {

// Only a probe: this view signals nothing.
bool signal_zero(std::uint32_t pid) {
  // `kill` reads pid 0 as the caller's own process group, and a value above INT32_MAX would turn
  // negative and address a group as well. Pid 1 always exists, so finding it proves nothing.
  if (pid < 2 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // EPERM means that the process exists but belongs to another user, so it still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> kernel_start_time(std::uint32_t pid) { return census::start_time_micros(pid); }

// A suspect claim counts as held too, so a worker in doubt stays in the list.
bool claim_held(const std::string& name) {
  const auto [state, record] = claims::status("worker:" + name, claims_root::global_claims_root());
  (void)record;
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

// The bound on the pid is repeated here because `probes.alive` may be a replacement without it.
bool live_pid(const std::optional<std::uint32_t>& pid, const Probes& probes) {
  return pid && *pid >= 2 && probes.alive(*pid);
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Probes Probes::machine() { return Probes{signal_zero, kernel_start_time, claim_held}; }

// The roster pass has to come first: the registry pass folds its rows into the workers found
// there.
Census census(std::span<const RosterRun> roster, std::span<const state::RegistryEntry> rows,
              std::chrono::system_clock::time_point now, const Probes& probes) {
  Census out;
  std::unordered_set<std::string> seen, short_names;
  for (const auto& run : roster) {
    if (run.session_id.empty()) continue;
    // Marked before the liveness check: a dead first entry hides a later one.
    if (!seen.insert(run.session_id).second) continue;
    if (!live_pid(run.pid, probes)) continue;
    Worker w;
    // Without a dash `find` gives npos and `substr` keeps the whole id: "abcdef01-2222" becomes
    // "abcdef01", while "nodash" stays as it is.
    w.name = run.session_id.substr(0, run.session_id.find('-'));
    w.harness = "claude";
    w.substrate = "(foreign)";
    w.stored_status = "live";
    w.session = run.session_id;
    w.pid = run.pid;
    // The repl process is the one to measure while it lives. Otherwise this falls back to the
    // run's pid, which has just passed the check.
    w.process_pid = live_pid(run.repl_pid, probes) ? run.repl_pid : run.pid;
    w.source = "claude";
    short_names.insert(w.name);
    out.workers.push_back(std::move(w));
  }
  // A copy is needed because `short_names` grows with registry short ids below. The rule for rows
  // without a pid must match roster runs only, not an earlier registry row.
  const std::unordered_set<std::string> roster_names = short_names;

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const state::RegistryEntry& row = rows[i];
    if (!state::is_live(row.status)) continue;
    // Three states: unset means nothing vouches for the row and it is dropped, false means it is
    // counted without a confirmed process, true means a process or a claim confirms it.
    std::optional<bool> pid_alive;
    if (live_pid(row.pid, probes)) {
      if (!row.pid_start_time) {
        pid_alive = true;
      } else if (auto started = probes.start_time(*row.pid); !started) {
        pid_alive = false;
        out.warnings.push_back("top: process incarnation unreadable for " + row.name +
                               "; counting the live registry row conservatively");
      } else if (*started == *row.pid_start_time) {
        pid_alive = true;
      }
      // A start time that differs: the pid was reused; only a worker claim counts it.
    }
    if (!pid_alive && !row.pid && row.harness == std::optional<std::string>("claude") && !row.short_id.empty() &&
        roster_names.count(row.short_id))
      pid_alive = false;
    // The claim is looked up only when neither the pid nor the roster has settled the row. It can
    // bring back a row whose pid is dead, reused or absent.
    if (!pid_alive && probes.worker_claim_held(row.name)) pid_alive = true;
    if (!pid_alive) continue;

    // Names are recorded before folding, so a row that is folded or shares a short id is counted
    // here although it adds no worker.
    out.counted_names.insert(row.name);
    // The short id is taken either by a roster run, which then receives this row's index and lead,
    // or by an earlier registry row, in which case the loop matches nothing and this row is not
    // listed.
    if (!row.short_id.empty() && short_names.count(row.short_id)) {
      for (auto& w : out.workers) {
        if (w.source == "claude" && w.name == row.short_id) {
          w.registry_index = i;
          w.lead = row.spawned_by_session;
          break;
        }
      }
      continue;
    }
    if (!row.short_id.empty()) short_names.insert(row.short_id);
    Worker w;
    w.name = row.name;
    w.harness = row.harness.value_or("");
    w.substrate = row.mux ? "pane" : "worker";
    w.session = row.harness_session_id;
    w.lead = row.spawned_by_session;
    w.pid = row.pid;
    w.process_pid = row.pid;
    w.registry_index = i;
    w.source = "jiv";
    const std::string status(state::status_word(row.status));
    // `check` holds the fields that the shared contradiction rule reads. The rule may replace
    // "status" in place and add a "basis", so both are read back afterwards.
    Json check = Json::object();
    check["status"] = status;
    check["created_at"] = row.created_at;
    check["pid_alive"] = *pid_alive;
    daemon::list_rows::apply_row_contradiction(check, std::nullopt, now);
    const Json& served = check["status"];
    w.stored_status = served.is_string() ? served.get<std::string>() : status;
    if (w.stored_status != status && check.contains("basis") && check["basis"].is_string())
      w.status_basis = check["basis"].get<std::string>();
    out.workers.push_back(std::move(w));
  }
  return out;
}

// The key under which a worker's truth is requested and looked up; both sides must use this
// function or the lookup misses. A registry row, when there is one, outranks the worker's own
// session, and an empty session id is passed over.
std::string truth_handle(const Worker& worker, const state::RegistryEntry* entry) {
  if (entry) {
    if (entry->harness_session_id && !entry->harness_session_id->empty()) return *entry->harness_session_id;
    if (!entry->short_id.empty()) return entry->short_id;
    return entry->name;
  }
  return worker.session ? *worker.session : worker.name;
}

// The order of the tests is the rule: a finished worker that is unreachable is "orphaned", not
// "parked".
std::string row_status(const truth_record::TruthProbe* truth) {
  if (!truth) return "unknown";
  if (truth->reachability == std::optional<std::string>("unreachable")) return "orphaned";
  if (truth->provider_refusal) return "refused";
  if (truth->state == "done") return "parked";
  if (truth->last_activity_age_s) return *truth->last_activity_age_s < 600.0 ? "writing" : "quiet";
  return "unknown";
}

Json worker_rows(const Census& census, std::span<const state::RegistryEntry> rows,
                 const std::map<std::string, truth_record::TruthProbe>& truth, bool truth_cut_short,
                 const Json& session_join, const std::map<std::uint32_t, std::uint64_t>& tree_mb) {
  // The later of two rows sharing a session id wins.
  std::unordered_map<std::string, const state::RegistryEntry*> by_session;
  for (const auto& r : rows)
    if (r.harness_session_id) by_session[*r.harness_session_id] = &r;

  std::vector<std::pair<std::uint64_t, Json>> built;
  built.reserve(census.workers.size());
  for (const Worker& w : census.workers) {
    const state::RegistryEntry* entry = nullptr;
    // The index wins over the session. The bounds check sends an index that does not fit this span
    // to the session lookup.
    if (w.registry_index && *w.registry_index < rows.size()) {
      entry = &rows[*w.registry_index];
    } else if (w.session) {
      if (auto it = by_session.find(*w.session); it != by_session.end()) entry = it->second;
    }
    const auto t = truth.find(truth_handle(w, entry));
    const truth_record::TruthProbe* tr = t == truth.end() ? nullptr : &t->second;
    const Json* join = nullptr;
    if (w.session && session_join.is_object()) {
      // Join keys are trimmed and lower case, so " AbC-session " is looked up as "abc-session".
      const std::string key = text::ascii_lower(text::trim(*w.session));
      if (auto it = session_join.find(key); it != session_join.end() && it->is_object()) join = &*it;
    }
    auto join_member = [&](const char* key) -> std::optional<Json> {
      if (!join || !join->contains(key)) return std::nullopt;
      return (*join)[key];
    };

    // Keys come out in the order they are assigned, so moving an assignment changes the output.
    Json row = Json::object();
    row["source"] = w.source;
    row["name"] = w.name;
    row["handle"] = entry && entry->name != w.name ? Json(entry->name) : Json(nullptr);
    row["harness"] = w.harness;
    row["substrate"] = w.substrate;
    // At most eight characters are shown: "lead-session-123456" becomes "lead-ses".
    row["lead"] = w.lead && !w.lead->empty() ? Json(w.lead->substr(0, 8)) : Json(nullptr);
    const std::optional<std::uint32_t> pid = w.process_pid ? w.process_pid : w.pid;
    row["pid"] = pid ? Json(*pid) : Json(nullptr);
    // A worker without a reading sorts as 0 but is shown with a null `rss_mb`.
    std::uint64_t mb = 0;
    if (pid) {
      if (auto m = tree_mb.find(*pid); m != tree_mb.end()) {
        mb = m->second;
        row["rss_mb"] = m->second;
      }
    }
    if (!row.contains("rss_mb")) row["rss_mb"] = nullptr;
    row["status"] = row_status(tr);
    row["status_age_s"] = tr && tr->last_activity_age_s ? Json(*tr->last_activity_age_s) : Json(nullptr);
    row["stored_status"] = w.stored_status;
    row["status_basis"] = opt_text(w.status_basis);
    row["progress"] = entry ? Json(daemon::list_rows::progress_from_truth(tr, truth_cut_short, w.harness,
                                                                  entry->route_settings_path)
                                       .first)
                            : Json(nullptr);
    row["reach"] = tr ? opt_text(tr->reachability) : Json(nullptr);
    row["reach_basis"] = tr ? opt_text(tr->basis) : Json(nullptr);
    if (auto n = join_member("node"))
      row["node"] = *n;
    else
      row["node"] = entry && entry->node ? Json(*entry->node) : Json(nullptr);
    if (auto b = join_member("basis"))
      row["node_basis"] = *b;
    else
      row["node_basis"] = entry && entry->node ? Json("registry") : Json(nullptr);
    row["pr"] = join_member("pr").value_or(Json(nullptr));
    row["pr_basis"] = join_member("pr_basis").value_or(Json(nullptr));
    if (entry && entry->role_level)
      row["role"] = "L" + std::to_string(*entry->role_level) + " " + entry->role_scope.value_or("?");
    else
      row["role"] = nullptr;
    built.emplace_back(mb, std::move(row));
  }
  // The stable sort keeps census order among equal sizes, so roster runs stay ahead of registry
  // rows.
  std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (auto& [mb, row] : built) out.push_back(std::move(row));
  return out;
}

}  // namespace jiv::agents_top
