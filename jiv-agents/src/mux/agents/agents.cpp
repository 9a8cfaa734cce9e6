// The registry as the server reads it. The reader is lenient (a member of the
// wrong type reads as absent) except where a guard needs certainty: a row whose
// pane binding does not read could be the one hosting the target pane, so a
// guarded send refuses rather than guess.

#include "mux/agents/agents.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/state/registry_read.h"

namespace jiv::mux_agents {
namespace {
using Json = json_text::Json;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty_text(const Json* v) {
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> first_key_nonempty(const Json& row, std::string_view a, std::string_view b) {
  if (const Json* v = member(row, a)) return nonempty_text(v);
  return nonempty_text(member(row, b));
}

std::optional<uint64_t> time_of(const Json* v) {
  if (v && v->is_string()) return time_text::rfc3339_like_to_secs(v->get_ref<const std::string&>());
  return std::nullopt;
}

// A report with a time to live is fresh only while its stamp is that young.
bool fresh(const Json& report, std::string_view stamp_key, uint64_t now) {
  const Json* ttl = member(report, "ttl_ms");
  if (!ttl || !ttl->is_number_unsigned()) return true;
  const auto stamp = time_of(member(report, stamp_key));
  if (!stamp) return false;
  const uint64_t age = now > *stamp ? now - *stamp : 0;
  const uint64_t ms = age > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : age * 1000;
  return ms <= ttl->get<uint64_t>();
}

std::optional<WorkState> work_state(const Json& row, uint64_t now) {
  auto word = [](const Json& report) -> std::string {
    const Json* s = member(report, "state");
    return s && s->is_string() ? s->get<std::string>() : std::string();
  };
  if (const Json* leg = member(row, "inside_leg"); leg && !leg->is_null()) {
    if (!fresh(*leg, "received_at", now)) return std::nullopt;
    const std::string w = word(*leg);
    if (w == "done") return WorkState::Done;
    if (w == "working") return WorkState::Working;
    if (w == "blocked") return WorkState::Blocked;
    return std::nullopt;
  }
  if (const Json* screen = member(row, "screen_state"); screen && !screen->is_null()) {
    if (!fresh(*screen, "at", now)) return std::nullopt;
    const std::string w = word(*screen);
    if (w == "working") return WorkState::Working;
    if (w == "blocked") return WorkState::Blocked;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DerivedRows> derive_rows_counted(std::string_view text, uint64_t now) {
  auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* list = member(*doc, "agents");
  if (!list) list = member(*doc, "entries");
  if (!list || !list->is_array()) return std::nullopt;
  DerivedRows out;
  out.rows.reserve(list->size());
  for (const Json& row : *list) {
    const Json* name = member(row, "name");
    if (!name || !name->is_string()) {
      ++out.unreadable;
      continue;
    }
    RegistryAgent a;
    a.name = name->get<std::string>();
    if (const Json* cwd = member(row, "cwd"); cwd && cwd->is_string()) a.cwd = cwd->get<std::string>();
    a.harness = first_key_nonempty(row, "harness", "provider");
    a.jiv_id = first_key_nonempty(row, "jiv_id", "session_id");
    a.harness_session_id = nonempty_text(member(row, "harness_session_id"));
    if (const Json* p = member(row, "predecessor_session_ids"); p && p->is_array())
      for (const Json& id : *p)
        if (auto s = nonempty_text(&id)) a.predecessor_session_ids.push_back(std::move(*s));
    a.forked_from_session_id = nonempty_text(member(row, "forked_from_session_id"));
    if (const Json* s = member(row, "status"); s && s->is_string()) {
      const auto& w = s->get_ref<const std::string&>();
      a.exited = w == "exited" || w == "permanent-dead" || w == "permanent_dead";
    }
    a.state = work_state(row, now);
    if (const Json* mux = member(row, "mux"); mux && !mux->is_null()) {
      const Json* session = member(*mux, "session");
      const Json* pane = member(*mux, "pane_id");
      if (session && session->is_string() && pane && pane->is_number_unsigned())
        a.mux = MuxBinding{session->get<std::string>(), pane->get<uint64_t>()};
      else
        ++out.unreadable;
    }
    out.rows.push_back(std::move(a));
  }
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const RegistryAgent& x, const RegistryAgent& y) { return x.name < y.name; });
  return out;
}

std::filesystem::path registry_path() { return paths::AgentsHome::shared_registry_json(); }

Result<std::vector<RegistryAgent>, std::string> classify_guard_registry(std::string_view text, uint64_t now) {
  auto derived = derive_rows_counted(text, now);
  if (!derived) return Err(std::string("agents registry malformed - target agent state unknown"));
  if (derived->unreadable > 0)
    return Err(std::string("agents registry carries a row with no readable pane binding - target agent state unknown"));
  return std::move(derived->rows);
}

std::optional<std::vector<RegistryAgent>> read_guard_agents(uint64_t now) {
  auto text = registry_read::registry_text(registry_path());
  if (!text) {
    if (text.error().not_found) return std::vector<RegistryAgent>{};
    return std::nullopt;
  }
  auto derived = derive_rows_counted(*text, now);
  if (!derived) return std::nullopt;
  return std::move(derived->rows);
}

Result<std::vector<RegistryAgent>, std::string> read_guard_agents_for_send(uint64_t now) {
  auto text = registry_read::registry_text(registry_path());
  if (!text) {
    if (text.error().not_found) return std::vector<RegistryAgent>{};
    return Err(std::string("agents registry unreadable - target agent state unknown"));
  }
  return classify_guard_registry(*text, now);
}

const RegistryAgent* bound_row(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane) {
  const RegistryAgent* found = nullptr;
  for (const auto& r : rows) {
    if (!r.mux || r.mux->session != session || r.mux->pane_id != pane) continue;
    if (found) return nullptr;
    found = &r;
  }
  return found;
}

const RegistryAgent* hosting_row(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane) {
  for (const auto& r : rows)
    if (r.mux && r.mux->session == session && r.mux->pane_id == pane) return &r;
  return nullptr;
}

ShellFlags shell_flags(const ShellFacts& f) {
  ShellFlags out;
  if (f.program || !f.marks_seen || f.block_open) return out;
  out.shell_idle = f.finished_blocks > 0;
  out.pristine_idle_shell = f.finished_blocks == 0 && !f.portal_seat;
  return out;
}

namespace {
uint64_t saturated(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return std::max<int64_t>(v.get<int64_t>(), 0);
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}
std::optional<uint64_t> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}
}  // namespace

std::optional<std::map<std::string, TruthReading>> truth_map_from_list(std::string_view answer) {
  auto doc = json_text::parse(answer);
  if (!doc) return std::nullopt;
  const Json* agents = member(*doc, "agents");
  if (!agents || !agents->is_array()) return std::nullopt;
  std::map<std::string, TruthReading> out;
  for (const Json& e : *agents) {
    const Json* name = member(e, "name");
    if (!name || !name->is_string()) continue;
    std::string key = nonempty_text(member(e, "harness_session_id")).value_or(name->get<std::string>());
    TruthReading t;
    if (const Json* age = member(e, "last_activity_age_s"); age && age->is_number()) t.last_activity_age_s = saturated(*age);
    t.session_cost_cents = whole(member(e, "session_cost_cents"));
    t.session_tokens = whole(member(e, "session_tokens"));
    t.compaction_count = whole(member(e, "compaction_count"));
    if (const Json* b = member(e, "basis"); b && b->is_string()) t.basis = b->get<std::string>();
    out[std::move(key)] = std::move(t);
  }
  return out;
}

void drop_stale_rings(std::map<std::string, ActivityRing>& rings, uint64_t now) {
  std::erase_if(rings, [&](const auto& kv) {
    const auto& at = kv.second.sampled_at;
    return at && (now < *at ? 0 : now - *at) >= 600;
  });
}

uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

}  // namespace jiv::mux_agents
