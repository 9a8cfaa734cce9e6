#include "daemon/reconcile/persist.h"

#include <functional>
#include <memory>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "daemon/context/context.h"
#include "daemon/reconcile/plan.h"
#include "daemon/reconcile/row_truth.h"
#include "mail/control_drain/mail_control_drain.h"
#include "session/context_hooks/probe.h"
#include "session/lifecycle/session_transcripts.h"
#include "session/model_price/model_price.h"
#include "session/model_price/session_cost.h"
#include "registry/state/update.h"

namespace jiv::reconcile {

namespace {

using state::AgentStatus;
using state::RegistryEntry;

// A pair of texts as one key of an index.
using TextPair = std::pair<std::string_view, std::string_view>;
struct TextPairHash {
  size_t operator()(const TextPair& p) const noexcept {
    size_t h = std::hash<std::string_view>{}(p.first);
    return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
template <class Row>
using FirstByPair = std::unordered_map<TextPair, Row*, TextPairHash>;

// The first row of each (harness, session): what a walk of the rows in order
// finds first. Nothing a change or title writes is part of the key, so the
// index holds while they are applied.
FirstByPair<RegistryEntry> first_by_session(state::Registry& reg) {
  FirstByPair<RegistryEntry> out;
  out.reserve(reg.agents.size());
  for (auto& r : reg.agents)
    if (r.harness_session_id) out.try_emplace(TextPair{harness_name(r), *r.harness_session_id}, &r);
  return out;
}

RegistryEntry* find_by_session_mut(const FirstByPair<RegistryEntry>& index, std::string_view harness,
                                   std::string_view sid) {
  auto it = index.find(TextPair{harness, sid});
  return it == index.end() ? nullptr : it->second;
}

std::optional<uint64_t> non_negative_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

Json transition_event(const AppliedTransition& t) {
  Json d = Json::object();
  d["row"] = t.row;
  d["harness"] = t.harness ? Json(*t.harness) : Json(nullptr);
  d["harness_session"] = t.harness_session ? Json(*t.harness_session) : Json(nullptr);
  d["from"] = std::string(state::status_word(t.from));
  d["to"] = std::string(state::status_word(t.to));
  d["cause"] = t.cause;
  return d;
}

}  // namespace

MeasureSeams default_measure() {
  MeasureSeams s;
  // One transcript cache per set of seams, and a pass takes a fresh set: its
  // Codex index is built at most once per pass and never outlives it.
  auto transcripts = std::make_shared<context_run::SessionTranscripts>();
  s.find_transcript = [transcripts](const std::string& session, const std::string& harness) {
    return transcripts->find(session, harness);
  };
  // The same reading the context probe answers: a transcript without a usage
  // record (or an unreadable one) leaves the row's context fields as they are.
  s.transcript_reading = [](const std::filesystem::path& transcript, const std::string& session,
                            const std::string& cwd) {
    auto reading = context_hooks::transcript_reading(transcript, session, cwd.empty() ? "." : cwd);
    return reading ? std::optional<Json>(std::move(*reading)) : std::optional<Json>();
  };
  s.cost_meter = [](const RegistryEntry& row, const std::optional<std::filesystem::path>& transcript,
                    const std::string& now) {
    if (!row.session_id) return;
    if (transcript)
      model_price::measure_session_cost(model_price::state_dir(), *row.session_id, *transcript, row.model, row.provider,
                                        now);
    else
      model_price::mark_session_transcript_unavailable(*row.session_id, now);
  };
  return s;
}

void apply_reconcile_change(RegistryEntry& row, std::optional<AgentStatus> status,
                            const std::optional<std::string>& liveness, const std::string& now) {
  row.last_reconciled_at = now;
  if (liveness) {
    row.liveness = *liveness;
    row.liveness_measured_at = now;
  }
  if (!status) return;
  row.status = *status;
  if (*status == AgentStatus::Orphaned) row.exited_at.reset();
  if (*status == AgentStatus::Exited) {
    row.pid.reset();
    row.pid_start_time.reset();
    row.exited_at = now;
    row.inside_leg.reset();
    row.screen_state.reset();
  }
}

std::vector<AppliedTransition> apply_reconcile_changes(state::Registry& reg, const std::vector<RegistryEntry>& snapshot,
                                                       const std::vector<ReconcileChange>& changes,
                                                       const TitleMap& titles, bool liveness_timer,
                                                       const std::string& now) {
  std::vector<AppliedTransition> applied;
  // Each change finds its rows through an index, not a walk of every row (the
  // registry's write lock is held meanwhile).
  std::unordered_map<std::string_view, const RegistryEntry*> first_named;
  first_named.reserve(snapshot.size());
  for (const auto& r : snapshot) first_named.try_emplace(r.name, &r);
  const auto by_session = first_by_session(reg);
  for (const auto& ch : changes) {
    RegistryEntry* row = nullptr;
    auto named = first_named.find(ch.name);
    const RegistryEntry* snap = named == first_named.end() ? nullptr : named->second;
    std::optional<state::WriteKey> key;
    if (snap) key = state::registry_write_key(*snap);
    if (key && key->session_id) row = find_by_session_mut(by_session, key->harness, *key->session_id);
    if (ch.revival) {
      // A revival stands only on the team row it was planned for.
      if (!row || !row->role_scope || !row->role_level) continue;
    } else if (!row) {
      row = reg.find_mut(ch.name);
    }
    if (!row) continue;
    // The timer's passes trust only a row's own pid for a status change.
    std::optional<AgentStatus> status = ch.status;
    if (liveness_timer && !ch.pid_proven) status.reset();
    AgentStatus before = row->status;
    apply_reconcile_change(*row, status, ch.liveness, now);
    if (status && *status != before)
      applied.push_back({row->name, row->harness, row->harness_session_id, before, *status,
                         ch.revival ? "revival" : (ch.pid_proven ? "pid_proven" : "probe_inferred")});
  }
  row_truth::apply_title_changes(reg, snapshot, titles);
  return applied;
}

WorkerReading measure_worker(const RegistryEntry& row, const std::optional<std::filesystem::path>& transcript,
                             const std::filesystem::path& bus_dir, const std::vector<Json>* bus_lines,
                             const MeasureSeams& seams) {
  WorkerReading r{row.name, state::registry_write_key(row), std::nullopt, std::nullopt};
  if (transcript && row.harness_session_id)
    r.reading = seams.transcript_reading(*transcript, *row.harness_session_id, row.cwd);
  if (bus_lines) {
    size_t n = mail_control_drain::unread_messages(bus_dir, *bus_lines, row.name).size();
    r.unread_mail = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
  }
  return r;
}

void apply_worker_readings(state::Registry& reg, const std::vector<WorkerReading>& readings, const std::string& now) {
  // Readings touch no field a key is made of, so each row's key is made once,
  // and the first row of each key found through an index: by harness and
  // session, or by harness and name for a row without a session.
  std::vector<state::WriteKey> keys;
  keys.reserve(reg.agents.size());
  for (const auto& r : reg.agents) keys.push_back(state::registry_write_key(r));
  FirstByPair<RegistryEntry> by_session, by_name;
  by_session.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    if (k.session_id)
      by_session.try_emplace(TextPair{k.harness, *k.session_id}, &reg.agents[i]);
    else
      by_name.try_emplace(TextPair{k.harness, reg.agents[i].name}, &reg.agents[i]);
  }
  for (const auto& rd : readings) {
    const auto& index = rd.key.session_id ? by_session : by_name;
    auto it = index.find(TextPair{rd.key.harness, rd.key.session_id ? *rd.key.session_id : rd.name});
    RegistryEntry* row = it == index.end() ? nullptr : it->second;
    if (!row || row->status == AgentStatus::Exited) continue;
    if (rd.reading && rd.reading->is_object()) {
      auto pct = non_negative_int(*rd.reading, "used_pct");
      row->context_used_pct =
          pct ? std::optional<uint8_t>(static_cast<uint8_t>(std::min<uint64_t>(*pct, 255))) : std::nullopt;
      row->context_used_tokens = non_negative_int(*rd.reading, "used_tokens");
      row->context_window_tokens = non_negative_int(*rd.reading, "window_tokens");
      row->context_measured_at = now;
    }
    row->mail_unread = rd.unread_mail;
  }
}

Result<std::vector<AppliedTransition>, state::StateError> persist_reconcile_changes(
    const std::filesystem::path& agents_home, const std::vector<RegistryEntry>& snapshot,
    const std::vector<ReconcileChange>& changes, const TitleMap& titles, bool liveness_timer, const std::string& now,
    const MeasureSeams& seams) {
  std::filesystem::path parent = agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
  auto log = mail_control_drain::bus_log_path(parent);
  auto bus_dir = log.has_parent_path() ? log.parent_path() : agents_home;
  auto bus = mail_control_drain::read_bus(log);

  // Everything slow (transcripts, costs, mail) is read here, before the lock.
  std::vector<WorkerReading> readings;
  for (const auto& row : snapshot) {
    if (row.status == AgentStatus::Exited) continue;
    std::optional<std::filesystem::path> transcript;
    if (row.harness_session_id) {
      transcript = seams.find_transcript(*row.harness_session_id, harness_name(row));
      seams.cost_meter(row, transcript, now);
    }
    readings.push_back(measure_worker(row, transcript, bus_dir, bus ? &*bus : nullptr, seams));
  }

  auto written = state::update_registry(agents_home / "registry.json", [&](state::Registry& reg) {
    auto applied = apply_reconcile_changes(reg, snapshot, changes, titles, liveness_timer, now);
    apply_worker_readings(reg, readings, now);
    return applied;
  });
  if (!written) return Err(written.error());
  daemon::Emitter em{agents_home / "events.jsonl", "daemon"};
  for (const auto& t : *written) em.emit("row_lifecycle_observed", transition_event(t));
  return std::move(*written);
}

}  // namespace jiv::reconcile
