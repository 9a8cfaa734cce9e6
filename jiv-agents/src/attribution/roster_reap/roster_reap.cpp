/*
 * Decides which rows of the harness's session listing may go, and retires them when the run is not
 * dry. judge works in two stages: RowStage sorts the unowned rows into kept judgements and
 * candidates using the graph, then one batch of probes gives transcript ages that are weighed with
 * harness state and pid. A confirmed removal comes before the receipt and the journal entry, so
 * those record what has already happened. An unreadable registry or graph, or an age that was not
 * measured, retires nothing. load and load_over gather the inputs that judge consumes.
 */
#include "attribution/roster_reap/roster_reap.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "attribution/node_route/node_route.h"
#include "attribution/planning_lane/planning_lane.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "gc/inventory/harness_store_index.h"
#include "gc/sweep/keep_reason.h"
#include "gc/sweep/open_pr_guard.h"
#include "gc/sweep/provenance.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::roster_reap {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kSyntheticReason = "synthetic row for a read, never written";
// A planning session's last write settles sooner than an ordinary session's.
constexpr std::int64_t kPlanningQuietSecs = 1200;

// A row that passed the row stage and waits for its probe. judge_row builds it by position, so the
// field order must match that initializer.
struct Candidate {
  state::RegistryEntry entry;
  std::string id;
  std::string reason;
  std::optional<std::string> node;
  std::optional<std::string> terminal;
  std::optional<std::uint32_t> pid;
  std::string klass;
  // Seconds of silence that must be exceeded, not just reached: the run's grace, or the planning
  // window.
  std::int64_t window = 0;
  // True lets a quiet transcript, a gone pid or a terminal state each suffice; false demands a
  // terminal state, a quiet transcript and no live pid together.
  bool quiet_gate = true;
};

RosterJudgement kept(std::string id, std::string reason, std::optional<std::string> node, std::string klass) {
  return RosterJudgement{std::move(id), std::move(reason), std::move(node), std::move(klass), false};
}


// The error_code overload does not throw. A path that cannot be examined counts as absent, so a
// failed lookup never marks a row as the fleet's.
bool receipt_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// A receipt proves the session was the fleet's even when the graph forgot it.
bool receipt_check(const paths::AgentsHome& home, const state::RegistryEntry& entry) {
  if (!entry.harness_session_id || entry.harness_session_id->empty()) return false;
  return receipt_exists(receipt::reap_receipt_path_for(home.path(), entry.harness.value_or("claude"),
                                                       *entry.harness_session_id));
}

// Session ids, short ids, names and aliases share one set, so a match may cross kinds: the alias
// al owns a listing row whose short id is al.
std::set<std::string> owner_keys(const std::vector<state::RegistryEntry>& rows) {
  std::set<std::string> keys;
  for (const auto& r : rows) {
    // An adopted session nobody placed in the org is not the fleet's claim on it.
    if (r.origin == "adopted" && !r.role_level) continue;
    if (r.harness_session_id) keys.insert(*r.harness_session_id);
    keys.insert(r.short_id);
    keys.insert(r.name);
    for (const auto& a : r.aliases) keys.insert(a);
  }
  return keys;
}

bool owned(const std::set<std::string>& keys, const claude_roster::ClaudeAgentRow& row) {
  if (keys.contains(row.short_id)) return true;
  if (row.session_id && keys.contains(*row.session_id)) return true;
  return row.name && keys.contains(*row.name);
}

// This id is for reports. It prefers the name to the short id, unlike probe_key, so the two can
// differ for a row without a session and must not be swapped in the age lookup.
std::string row_key(const claude_roster::ClaudeAgentRow& row) {
  if (row.session_id && !row.session_id->empty()) return *row.session_id;
  if (row.name && !row.name->empty()) return *row.name;
  return row.short_id;
}

// Dresses a listing row as a registry entry so that the provenance, transcript, probe, removal and
// receipt code can take it.
state::RegistryEntry transient_entry(const claude_roster::ClaudeAgentRow& row) {
  auto entry = state::RegistryEntry::make(row.session_id, state::Lineage::unproven(kSyntheticReason));
  entry.name = row.name ? *row.name : row.short_id;
  entry.short_id = row.short_id;
  entry.harness = "claude";
  entry.cwd = row.cwd.value_or("");
  entry.origin = "spawn";
  return entry;
}

// An exact match on three words. A missing state, or another word such as completed, gives none
// and so never helps a row towards retirement.
std::optional<std::string> terminal_state(const claude_roster::ClaudeAgentRow& row) {
  if (row.state && (*row.state == "stopped" || *row.state == "failed" || *row.state == "done")) return row.state;
  return std::nullopt;
}

// Working state of the row stage for one run. home and graph are references to what judge holds,
// so the stage must not outlive that call.
struct RowStage {
  const paths::AgentsHome& home;
  const std::optional<gc_sweep::GraphRead>& graph;
  RosterScope scope;
  std::uint64_t grace;
  gc_inventory::HarnessStoreIndex index;
  std::vector<RosterJudgement> kept_list;
  std::vector<Candidate> candidates;

  // Adds the row to kept_list or to candidates, never both. It only proposes: a candidate can
  // still be kept after the probe.
  void judge_row(const claude_roster::ClaudeAgentRow& row, const std::string& id) {
    state::RegistryEntry entry = transient_entry(row);
    const auto terminal = terminal_state(row);
    // Without the graph, finished work cannot be told from open work, so the row is kept before
    // anything dereferences graph.
    if (!graph) {
      kept_list.push_back(kept(id, "graph unreadable", std::nullopt, "contested"));
      return;
    }
    const std::string session(text::trim(entry.harness_session_id.value_or("")));
    auto transcripts = index.matches(entry);
    auto verdict = gc_sweep::provenance_verdict(entry, session, *graph, transcripts, {});
    const auto& node = verdict.route.node;
    // A keep reason from provenance ends the judgement before the receipt is looked up, so a
    // receipt does not override it here.
    if (verdict.keep) {
      kept_list.push_back(kept(id, std::string(gc::label(*verdict.keep)), node, "contested"));
      return;
    }
    // Only a route resolved from sessions makes a row fleet by itself; with another source, or
    // none, it takes a receipt.
    const bool from_sessions = verdict.route.source == node_route::NodeSource::Sessions;
    const bool receipted = receipt_check(home, entry);
    const bool fleet = from_sessions;
    const std::string klass = (fleet || receipted) ? "fleet" : "unmarked";
    const std::string via =
        verdict.route.source ? std::string(node_route::source_text(*verdict.route.source)) : std::string("none");
    using Kind = graph_store::WorkState::Kind;
    const auto& work = verdict.work;

    auto candidate = [&](std::string reason, std::int64_t window, bool gate) {
      candidates.push_back(Candidate{entry, id, std::move(reason), node, terminal, row.pid, klass, window, gate});
    };

    // Planning is tested before the general open-work rules because a node may stay open after its
    // planning session is done: N3 at ready with an ended think record is finished planning, not
    // open work.
    if (from_sessions && work.kind == Kind::Working) {
      auto signals = planning_lane::signals(graph->session_index, gc_sweep::planning_records(*graph, session), session, entry.name);
      if (signals && !signals->nodes.empty()) {
        auto left = planning_lane::unfinished(signals->nodes, signals->ended, signals->plans, false);
        if (!left) {
          std::vector<std::string> ids;
          for (const auto& [n, status] : signals->nodes) ids.push_back(n);
          candidate(fmt::format("planning finished: {} (via sessions)", text::join(ids, ", ")), kPlanningQuietSecs, false);
        } else {
          // left pairs an unfinished node with its status, so the judgement names that node, for
          // example N3 blocked.
          kept_list.push_back(kept(id,
                                   fmt::format("planning assignment not finished by this session: {} {}",
                                               left->first, left->second),
                                   left->first, klass));
        }
        // The planning verdict is final. Falling through would judge the same row a second time.
        return;
      }
    }

    // grace is unsigned. Without the clamp its largest value would become -1, and a transcript
    // written 0 seconds ago would already count as quiet.
    const auto window = static_cast<std::int64_t>(std::min<std::uint64_t>(grace, INT64_MAX));
    switch (work.kind) {
      case Kind::Working: {
        std::optional<std::string> note;
        // The first match wins: a terminal state outranks a recorded merge, and idea or deferred
        // is noted only while the session is not terminal.
        if ((work.status == "idea" || work.status == "deferred") && !terminal)
          note = fmt::format("node {} is {}, not active work", work.node_id, work.status);
        else if (terminal)
          note = fmt::format("session terminal: harness state {} (via {}); node {} {}", *terminal, via, work.node_id,
                             work.status);
        else if (verdict.settled && *verdict.settled == work.node_id)
          note = fmt::format("node {} {}; recorded merge_status merged", work.node_id, work.status);
        // The note explains the row but does not open this gate; that takes scope all and a sign
        // that the session was the fleet's.
        const bool gate = scope == RosterScope::all && (fleet || receipted);
        if (!gate) {
          kept_list.push_back(kept(id,
                                   note ? fmt::format("open work: {} {}; {}", work.node_id, work.status, *note)
                                        : fmt::format("open work: {} {}", work.node_id, work.status),
                                   work.node_id, klass));
          return;
        }
        // An open pull request holds the row even under scope all: N2 with #7 stays, while N4
        // without one becomes a candidate.
        auto pr = gc_open_pr_guard::open_pr_verdict(*graph, session, work.node_id, entry.cwd, false, {});
        if (pr && pr->kind == gc_open_pr_guard::OpenPrVerdict::Kind::Open) {
          kept_list.push_back(kept(id, fmt::format("open pr: {} #{}", work.node_id, pr->pr), work.node_id, klass));
          return;
        }
        candidate(note ? *note
                       : fmt::format("open work {} {} at roster scope all (via {})", work.node_id, work.status, via),
                  window, true);
        return;
      }
      case Kind::AllDone:
        // Unlike open work, finished work does not need scope all.
        if (fleet || receipted) {
          candidate(fmt::format("every named node done: {} (via {})", text::join(work.done_ids, ", "), via), window, true);
        } else {
          kept_list.push_back(kept(id, fmt::format("no jiv ownership marker (via {})", via), node, "unmarked"));
        }
        return;
      case Kind::Unknown:
        // With no node to go by, done counts only beside a receipt; stopped and failed do not
        // qualify.
        if (terminal == "done" && receipted) {
          candidate(fmt::format("no provenance; harness state {} is the row's own finished report", *terminal), window,
                    true);
        } else {
          kept_list.push_back(
              kept(id, "no provenance: no source resolved a node (sessions, registry, name, transcript)", std::nullopt,
                   "unmarked"));
        }
        return;
    }
  }
};

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Stages the receipt and journals the retirement; a receipt already on disk is
// the earlier run's record and is left as it is.
void record_retirement(const paths::AgentsHome& home, const Candidate& c, const std::string& basis,
                       const receipt::CascadeOutcome& outcome, const Effects& fx) {
  // This default stands when no receipt can be built; the journal then shows resumable as false
  // with no-receipt as its basis.
  receipt::EffectRecord resume{"resume-evidence", "failed", std::string("no-receipt"), time_text::now_rfc3339_like()};
  bool staged = false;
  if (auto rec = receipt::build_reap_receipt(c.entry, std::nullopt, receipt::Writer::RosterReap)) {
    // Asked of the newly built receipt even when an older one is on disk, so the resumable fields
    // describe this retirement.
    resume = fx.resume_evidence(*rec);
    if (receipt_exists(receipt::reap_receipt_path_for(home.path(), rec->harness, rec->harness_session_id))) {
      staged = true;
    } else {
      // The outcome exists only after the removal, which is why the receipt is written this late.
      // A failed write is reported as receipt_staged false.
      rec->effects = {outcome.effect_record("active-surface")};
      staged = receipt::write_reap_receipt(home.path(), *rec).has_value();
    }
  }
  // ordered_json keeps insertion order, so moving these assignments changes the key order of the
  // journal record.
  Json data = Json::object();
  data["short_id"] = c.entry.short_id;
  data["name"] = c.entry.name;
  data["node_id"] = optional_text(c.node);
  data["session_id"] = optional_text(c.entry.harness_session_id);
  data["termination_event"] = false;
  data["harness"] = c.entry.harness.value_or("claude");
  data["harness_session_id"] = optional_text(c.entry.harness_session_id);
  data["basis"] = basis;
  data["resumable"] = resume.outcome == "confirmed-removed";
  data["resumable_basis"] = optional_text(resume.detail);
  data["receipt_staged"] = staged;
  data["remover"] = "roster-reap";
  // The retirement happened; a journal that cannot take the line does not undo it.
  (void)events::EventEmitter(home.events_jsonl(), "daemon").emit("agent_row_reaped", data);
}

}  // namespace

// probe_ages must key its map the same way, or judge finds no age and keeps the row.
std::string probe_key(const state::RegistryEntry& entry) {
  if (entry.harness_session_id && !entry.harness_session_id->empty()) return *entry.harness_session_id;
  if (!entry.short_id.empty()) return entry.short_id;
  return entry.name;
}

// A pid above INT32_MAX would turn negative in pid_t, which kill takes as a process group or a
// broadcast.
bool pid_gone(std::uint32_t pid) {
  // Pid 0 would signal our own process group; only a definite "no such process" counts.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 tests for existence and delivers nothing. EPERM means the process exists under
  // another user, so it is not gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

namespace {

// The graph is read only beside rows that could be read.
Inputs inputs_over(const paths::AgentsHome& home, claude_roster::ClaudeAgentsSnapshot listing,
                   std::optional<std::vector<state::RegistryEntry>> registry, std::string registry_error) {
  Inputs in;
  in.listing = std::move(listing);
  in.registry = std::move(registry);
  in.registry_error = std::move(registry_error);
  if (in.registry) in.graph = gc_sweep::read_graph_entries(home);
  return in;
}

}  // namespace

Inputs load(const paths::AgentsHome& home) {
  // The listing is read before the registry, as a run always has.
  auto listing = claude_roster::read_all_agents_union();
  const fs::path registry = home.registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return inputs_over(home, std::move(listing), std::nullopt, doc.error().message());
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return inputs_over(home, std::move(listing), std::nullopt, decoded.error().message());
  return inputs_over(home, std::move(listing), std::move(decoded->registry.agents), {});
}

Inputs load_over(const paths::AgentsHome& home, std::optional<std::vector<state::RegistryEntry>> registry,
                 std::string registry_error) {
  // The caller has already read the registry here, so the listing is the later of the two, the
  // reverse of load.
  return inputs_over(home, claude_roster::read_all_agents_union(), std::move(registry), std::move(registry_error));
}

// rows and stage point into in until the end, so in.listing.rows must not be moved or resized on
// the way.
RosterReapSummary judge(const paths::AgentsHome& home, Inputs in, std::uint64_t retire_grace_secs, RosterScope scope,
                        bool dry_run, const Effects& fx) {
  RosterReapSummary s;
  // Ownership cannot be ruled out without the registry, so the run stops with its counters at
  // zero.
  if (!in.registry) {
    s.kept.push_back(kept("", "registry unreadable: " + in.registry_error, std::nullopt, "contested"));
    return s;
  }
  // Both conditions are needed: a listing read only in part is still judged on the rows it gave.
  if (in.listing.unknown && in.listing.rows.empty()) {
    for (const auto& w : in.listing.warnings)
      s.kept.push_back(kept("", "roster unreadable: " + w, std::nullopt, "contested"));
    return s;
  }

  s.visited = in.listing.rows.size();
  std::set<std::string> seen;
  std::vector<const claude_roster::ClaudeAgentRow*> rows;
  for (const auto& row : in.listing.rows) {
    // Two rows with one session id are one session, and the first is judged. With s1 listed as a1
    // and a2, visited is 2, enumerated 1 and deduped 1.
    const std::string key = row.session_id && !row.session_id->empty() ? *row.session_id : row.short_id;
    if (!seen.insert(key).second) {
      ++s.deduped;
      continue;
    }
    rows.push_back(&row);
  }
  s.enumerated = rows.size();

  const auto keys = owner_keys(*in.registry);
  RowStage stage{home, in.graph, scope, retire_grace_secs, {}, {}, {}};
  for (const auto* row : rows) {
    const std::string id = row_key(*row);
    // Ownership is settled before scope and graph, so an owned row is reported as owned even with
    // scope off or the graph unreadable.
    if (owned(keys, *row)) {
      stage.kept_list.push_back(kept(id, "owned by an jiv row", std::nullopt, "owned"));
      ++s.kept_owned;
      continue;
    }
    if (scope == RosterScope::off) {
      stage.kept_list.push_back(kept(id, "roster scope off", std::nullopt, "unmarked"));
      continue;
    }
    stage.judge_row(*row, id);
  }
  s.kept = std::move(stage.kept_list);
  if (stage.candidates.empty()) return s;

  std::vector<state::RegistryEntry> entries;
  for (const auto& c : stage.candidates) entries.push_back(c.entry);
  const auto ages = fx.probe_ages(entries);
  s.probed = stage.candidates.size();

  for (const auto& c : stage.candidates) {
    std::optional<std::int64_t> age;
    // A key missing from the map and a key mapped to none both leave age empty.
    if (auto it = ages.find(probe_key(c.entry)); it != ages.end()) age = it->second;
    if (age) ++s.answered;
    const bool gone = c.pid && pid_gone(*c.pid);
    // A row without a pid is neither gone nor live, so a missing pid does not block a planning
    // retirement.
    const bool live_pid = c.pid && !gone;
    const auto active = [&] { return fmt::format("active: transcript written {}s ago", *age); };
    const auto with_terminal = [&] { return fmt::format("{}; session terminal: harness state {}", c.reason, *c.terminal); };

    // This comes first, so even a gone pid or a terminal state cannot make up for a missing age.
    if (!age) {
      s.kept.push_back(kept(c.id, "transcript unresolved", c.node, c.klass));
      continue;
    }
    std::optional<std::string> basis;
    if (c.quiet_gate) {
      const bool quiet = *age > c.window;
      // With a window of 900, age 900 is still active and 901 is quiet. A failed session at age 5
      // goes on its state, and the basis says so; once quiet, the plain reason is enough.
      if (quiet || gone)
        basis = (quiet || !c.terminal) ? c.reason : with_terminal();
      else if (c.terminal)
        basis = with_terminal();
      else
        s.kept.push_back(kept(c.id, active(), c.node, c.klass));
    } else if (!c.terminal) {
      s.kept.push_back(kept(c.id, "session not terminal: harness state unknown", c.node, c.klass));
    } else if (*age <= c.window) {
      s.kept.push_back(kept(c.id, active(), c.node, c.klass));
    } else if (!live_pid) {
      basis = c.reason;
    } else {
      s.kept.push_back(kept(c.id, fmt::format("active: process for {} is alive", c.id), c.node, c.klass));
    }
    if (!basis) continue;
    if (gone) basis = fmt::format("{}; pid {} is gone", *basis, *c.pid);

    if (!dry_run) {
      const auto outcome = fx.remove(c.entry);
      using K = receipt::CascadeOutcome::Kind;
      // A refused row appears in neither retired nor kept, and gets no receipt or journal entry,
      // because its removal was not confirmed.
      if (outcome.kind == K::Kept || outcome.kind == K::Failed) {
        s.refused.emplace_back(c.id, fmt::format("the native removal did not confirm ({}: {})", outcome.word(),
                                                 outcome.detail.empty() ? "no detail" : outcome.detail));
        continue;
      }
      record_retirement(home, c, *basis, outcome, fx);
    }
    s.retired.push_back(RosterJudgement{c.id, *basis, c.node, c.klass, true});
  }
  return s;
}

}  // namespace jiv::roster_reap
