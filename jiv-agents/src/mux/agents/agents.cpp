// The registry as the server reads it. The reader is lenient (a member of the
// wrong type reads as absent) except where a guard needs certainty: a row whose
// pane binding does not read could be the one hosting the target pane, so a
// guarded send refuses rather than guess.

#include "mux/agents/agents.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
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

}  // namespace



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

uint64_t now_secs() { return time_text::now_epoch_secs(); }

}  // namespace jiv::mux_agents
