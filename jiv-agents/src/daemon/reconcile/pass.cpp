#include "daemon/reconcile/pass.h"

#include "daemon/lanes/thread_row_status.h"

#include "store/store_conn/store_conn.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "base/text/text.h"
#include "evidence/truth_probe/truth_probe.h"
#include "base/time_text/time_text.h"
#include "client/verbs/row_liveness.h"
#include "daemon/context/registry_access.h"
#include "daemon/front_verbs/front_verbs.h"
#include "daemon/reconcile/roster_progress.h"
#include "daemon/reconcile/row_truth.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/messaging.h"
#include "daemon/reports/session_names_fold.h"
#include "daemon/reports/session_transition.h"
#include "drivers/codex/codex_store.h"
#include "journal/event_store/append.h"
#include "os/process_proof/process_proof.h"
#include "registry/identity/identity.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace jiv::reconcile {

namespace {

using state::AgentStatus;
using state::RegistryEntry;

struct Candidate {
  std::string name;
  uint32_t pid;
  std::optional<std::string> prior;
};

std::vector<Candidate> late_bind_candidates(const state::Registry& reg, const PlanProbes& p) {
  std::vector<Candidate> out;
  for (const auto& r : reg.agents) {
    if (harness_name(r) != "codex" || !r.mux || !r.pid || *r.pid < 2) continue;
    if (!p.pid_answers(*r.pid)) continue;
    if (r.pid_start_time) {
      auto live = p.start_time(*r.pid);
      if (live && !process_proof::same_start_time(*r.pid_start_time, *live)) continue;
    }
    out.push_back({r.name, *r.pid, r.harness_session_id});
  }
  return out;
}

// The rows whose write failed, with the message. One row's refused bind (its new
// session collides with another row, say) leaves the rest of the pass to run.
// The candidates come from `loaded` when the pass's own load succeeded, else
// from whatever rows the store gives; `wrote` turns true once a bind changed
// the registry, so the pass knows its load no longer shows it.
std::vector<std::pair<std::string, std::string>> late_bind_phase(const paths::AgentsHome& home,
                                                                 const daemon::Emitter& em, const PassSeams& seams,
                                                                 const state::Registry* loaded, bool& wrote) {
  auto registry = home.registry_json();
  state::Registry read;
  if (!loaded) {
    if (auto doc = registry_store::read(registry))
      if (auto decoded = state::decode_registry_value(registry, std::move(*doc))) read = std::move(decoded->registry);
  }
  const state::Registry& reg = loaded ? *loaded : read;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& c : late_bind_candidates(reg, seams.probes)) {
    auto found = seams.codex_session_for_pid(c.pid);
    if (!found) continue;
    std::optional<bool> predecessor_gone;
    if (c.prior) {
      if (*c.prior == *found) continue;
      auto word = seams.session_reachability(*c.prior);
      if (word == std::optional<std::string>("unreachable"))
        predecessor_gone = true;
      else if (word == std::optional<std::string>("reachable"))
        predecessor_gone = false;
      else
        continue;
    }
    std::string branch = c.name + "-branch-" + identity::canonical_handle(*found);
    auto r = seams.late_bind_write(registry, c.name, c.prior, predecessor_gone, *found, branch);
    if (!r) {
      std::string msg = "late-bind registry write failed for " + c.name + ": " + r.error().message();
      em.emit("agent_late_bind_failed",
              Json{{"name", c.name}, {"pid", c.pid}, {"harness_session_id", *found}, {"error", r.error().message()}});
      failures.emplace_back(c.name, msg);
      continue;
    }
    if (!r->changed) continue;
    wrote = true;
    Json d{{"name", c.name}, {"pid", c.pid}, {"harness_session_id", *found}};
    if (c.prior && r->transition) {
      d["predecessor_session_id"] = *c.prior;
      d["transition"] = *r->transition;
    }
    em.emit("agent_late_bind", d);
  }
  return failures;
}

// The late bind through the session transitions: a first bind, a succession or a branch row.
Result<LateBindAnswer, state::StateError> late_bind_with_transition(
    const std::filesystem::path& registry, const std::string& name, const std::optional<std::string>& prior,
    std::optional<bool> predecessor_gone, const std::string& found, const std::string& branch) {
  auto r = daemon::late_bind_codex_sessions_with_transition(registry, name, prior, predecessor_gone, found, branch);
  if (!r) return tl::make_unexpected(r.error());
  return LateBindAnswer{r->changed, r->transition};
}

std::optional<RolloutIndex> default_rollouts() {
  if (!codex_store::codex_home()) return std::nullopt;
  RolloutIndex idx;
  for (const auto& f : codex_store::codex_sessions(std::nullopt, 0))
    idx.emplace_back(f.path.filename().string(), static_cast<int64_t>(f.modified));
  return idx;
}

}  // namespace

namespace {

// The truth of every row's session, in one probe. Answered in this process, it
// resolves each handle over the rows the pass plans over (the registry's rows,
// in another order, which no handle's resolution depends on) rather than over a
// second read of the registry.
SessionTruths probe_sessions(const std::vector<RegistryEntry>& rows) {
  SessionTruths out;
  auto probes = row_truth::batched_row_probes(rows, [&rows](const std::vector<std::string>& handles) {
    return truth_probe::probe_many_over(rows, handles, std::nullopt).truth;
  });
  for (auto& [handle, probe] : probes) {
    out.state_words[handle] = truth_probe::fold_for_liveness(probe);
    if (probe.harness_title) out.titles[handle] = std::move(*probe.harness_title);
  }
  return out;
}

}  // namespace

PassSeams live_seams() {
  PassSeams s;
  s.probes = live_probes();
  s.measure = default_measure();
  s.load_roster = []() { return BgRoster::load(); };
  s.rollout_index = default_rollouts;
  s.fold_session_names = session_names_fold::fold_session_names;
  s.socket_index = [] { return row_truth::sessions_socket_index(claude_ask::ClaudeHome::from_env()); };
  s.probe_sessions = probe_sessions;
  s.inside_leg_completion = lanes::emit_inside_leg_completion;
  s.codex_session_for_pid = front_verbs::codex_session_for_pid;
  s.session_reachability = [](const std::string& session) {
    auto probe = truth_probe::family1_truth_probe(session);
    return probe ? probe->reachability : std::optional<std::string>();
  };
  s.late_bind_write = late_bind_with_transition;
  s.roster_refresh = roster_progress::refresh_rows;
  s.now_text = []() { return time_text::now_rfc3339_like(); };
  return s;
}

std::vector<RegistryEntry> sort_for_pass(const std::vector<RegistryEntry>& rows) {
  // The stalest rows first, so a pass cut short by its budget reaches them next
  // time. The places are sorted, so each row is copied once, into its place.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&rows](size_t ia, size_t ib) {
    const auto& a = rows[ia].last_reconciled_at;
    const auto& b = rows[ib].last_reconciled_at;
    if (!a || !b) return !a && b;
    return *a < *b;
  });
  std::vector<RegistryEntry> out;
  out.reserve(rows.size());
  for (size_t i : order) out.push_back(rows[i]);
  return out;
}

Result<PassResult, std::string> run_reconcile_sweep(const paths::AgentsHome& home, const daemon::Emitter& em,
                                                    const CodexThreadProber& prober, bool liveness_timer,
                                                    const PassSeams& seams) {
  // A pass journals an event for nearly every row: one connection per store for
  // the whole pass, not one open, schema check and close per event, and the
  // events held to be stored in one commit when the pass ends (declared after
  // the connections, so the commit goes through them).
  store_conn::KeepOpen keep;
  event_store::AppendBatch batch;
  PassResult result;
  // One load serves the late binds and the pass; it is read again only when a
  // late bind wrote, or when it failed (the late binds then go on with the rows
  // the store gives, and the pass reports the failure of a fresh load).
  auto loaded = daemon::load_registry_asserted(home.registry_json());
  if (!liveness_timer) {
    bool wrote = false;
    result.late_bind_failures = late_bind_phase(home, em, seams, loaded ? &*loaded : nullptr, wrote);
    if (wrote || !loaded) loaded = daemon::load_registry_asserted(home.registry_json());
  }
  if (!loaded) return Err("registry read failed: " + loaded.error().message());
  result.registry = std::move(*loaded);
  result.rows = sort_for_pass(result.registry.agents);
  const auto& rows = result.rows;

  BgRoster roster = seams.load_roster();
  auto rollouts = seams.rollout_index();
  seams.fold_session_names(home, em);
  // One probe answers both the titles and the liveness words.
  SessionTruths truths = seams.probe_sessions(rows);
  const TitleMap& titles = truths.titles;

  PlanProbes probes = seams.probes;
  probes.codex_thread_live = prober;
  client_verbs::LivenessProber liveness;
  liveness.rollouts = rollouts;
  liveness.now_secs = time_text::now_epoch_secs();
  // The liveness rules look a row's state word up by its session id.
  for (const auto& r : rows) {
    auto handle = row_truth::row_truth_handle(r);
    if (!handle || !r.harness_session_id) continue;
    if (auto it = truths.state_words.find(*handle); it != truths.state_words.end())
      liveness.state_words.try_emplace(*r.harness_session_id, it->second);
  }
  const auto sockets = seams.socket_index ? seams.socket_index() : std::map<std::string, std::string>{};
  if (!sockets.empty())
    liveness.session_socket_answers = [&sockets](const RegistryEntry& r) {
      auto it = sockets.find(std::string(text::trim(r.short_id)));
      return it != sockets.end() && claude_ask::liveness_probe(it->second);
    };
  if (!probes.liveness_full)
    probes.liveness_full = [&liveness](const RegistryEntry& r) { return client_verbs::row_liveness_full(r, liveness); };
  PlanInputs in;
  in.agents_home = home.path();
  in.clock_start = probes.now();
  in.roster = roster.roster ? &*roster.roster : nullptr;
  in.roster_loaded = roster.roster_loaded;
  in.rollouts = std::move(rollouts);

  std::vector<ReconcileChange> revivals;
  std::vector<std::string> revived;
  if (!liveness_timer) std::tie(revivals, revived) = plan_team_revivals(rows, in, probes);
  auto [changes, outcome] = plan_reconcile(rows, in, probes);
  changes.insert(changes.end(), revivals.begin(), revivals.end());
  roster.serve_listing(rows, changes);
  outcome.recovered.insert(outcome.recovered.end(), revived.begin(), revived.end());

  // The first row of each name, as the changes name their rows.
  std::unordered_map<std::string_view, const RegistryEntry*> first_named;
  first_named.reserve(rows.size());
  for (const auto& r : rows) first_named.try_emplace(r.name, &r);
  auto row_named = [&first_named](const std::string& name) -> const RegistryEntry* {
    auto it = first_named.find(name);
    return it == first_named.end() ? nullptr : it->second;
  };

  for (const auto& ch : changes) {
    if (ch.status != AgentStatus::Exited || (liveness_timer && !ch.pid_proven)) continue;
    if (const auto* r = row_named(ch.name)) seams.inside_leg_completion(em, *r);
  }

  std::string now = seams.now_text();
  auto written = persist_reconcile_changes(home.path(), rows, changes, titles, liveness_timer, now, seams.measure);
  if (!written) {
    em.emit("reconcile_error", Json{{"error", written.error().message()}});
    return Err("reconcile computed " + std::to_string(changes.size()) +
               " change(s) but the registry write failed: " + written.error().message());
  }

  for (const auto& t : row_truth::title_changes(rows, titles))
    em.emit("agent_renamed", Json{{"name", t.name},
                                  {"harness_session_id", t.harness_session_id},
                                  {"from", t.from ? Json(*t.from) : Json(nullptr)},
                                  {"to", t.to}});

  if (!liveness_timer) {
    std::vector<std::pair<std::string, std::filesystem::path>> refresh;
    for (const auto& ch : changes)
      if (const auto* r = row_named(ch.name); r && !r->cwd.empty()) refresh.emplace_back(ch.name, r->cwd);
    auto spent = [&] {
      return std::chrono::duration_cast<std::chrono::seconds>(probes.now() - in.clock_start) > kPlanBudget;
    };
    if (auto r = seams.roster_refresh(home.path() / "roster-progress.json", refresh, now, spent); !r)
      for (const auto& name : r.error().names)
        std::fprintf(stderr, "reconcile: roster-progress refresh failed for %s: %s\n", name.c_str(),
                     r.error().text.c_str());
  }

  for (const auto& [name, reason] : outcome.inconsistent)
    em.emit("agent_inconsistent", Json{{"name", name}, {"reason", reason}});
  if (outcome.remaining_count > 0) em.emit("reconcile_deferred", Json{{"remaining_count", outcome.remaining_count}});
  em.emit("reconcile_done", Json{{"updated", outcome.updated.size()},
                                 {"orphans", outcome.orphans.size()},
                                 {"recovered", outcome.recovered.size()}});
  result.outcome = std::move(outcome);
  return result;
}

Result<PassResult, std::string> run_reconcile_sweep(const paths::AgentsHome& home, const daemon::Emitter& em,
                                                    const CodexThreadProber& prober, bool liveness_timer) {
  return run_reconcile_sweep(home, em, prober, liveness_timer, live_seams());
}

}  // namespace jiv::reconcile
