/*
 * Works out where a spawned row came from and how it relates to its parent session. A request's
 * origin and owner are validated as a pair, and their parent session takes precedence over the
 * plain `spawned_by_*` members when the lineage is built. A later pass over the rows marks each
 * one that has a parent as child or peer. The remaining functions draw a random spawn id and read
 * the core counts out of the spawn gate's answer.
 */
#include "daemon/lanes/spawn_provenance.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/entropy/entropy.h"
#include "spawn/gate/axes.h"

namespace jiv::lanes {

using Json = nlohmann::ordered_json;

Result<std::optional<spawn_contract::SpawnProvenance>, std::string> parse_request_provenance(const Json& params) {
  const bool has_origin = params.is_object() && params.contains("origin");
  const bool has_owner = params.is_object() && params.contains("owner");
  if (!has_origin && !has_owner) return std::optional<spawn_contract::SpawnProvenance>{};
  // Exactly one is present here. Presence is what counts, so a null `origin` beside no `owner` is
  // refused too.
  if (has_origin != has_owner) return Err(std::string("origin and owner must arrive together on the spawn request"));
  Json doc = Json::object();
  // Both keys are known to exist by now, which `operator[]` on a const object requires.
  doc["origin"] = params["origin"];
  doc["owner"] = params["owner"];
  auto read = spawn_contract::read_provenance(doc);
  if (!read) return Err("malformed spawn provenance: " + read.error().message());
  // The validator takes a whole request, so fixed work and harness values fill the rest. They go
  // no further: only `read` is returned.
  spawn_contract::SpawnRequest req{spawn_contract::SpawnWork::make("validation", "", "."),
                                   spawn_contract::SpawnHow::make("codex", "thread"), read->origin, read->owner};
  auto ok = spawn_contract::validate(req);
  if (!ok) return Err(ok.error().message());
  return std::optional<spawn_contract::SpawnProvenance>(std::move(*read));
}

std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> compatibility_parent(
    const spawn_contract::SpawnOrigin& origin) {
  if (const auto* s = std::get_if<spawn_contract::SpawnOrigin::Session>(&origin.v))
    return {s->parent.session_id, s->parent.harness, s->parent.cwd};
  return {std::nullopt, std::nullopt, std::nullopt};
}

namespace {

std::optional<std::string> trimmed_member(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string t(text::trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

state::Lineage lineage_from_request(const Json& params) {
  state::Lineage l;
  l.spawned_by_session = trimmed_member(params, "spawned_by_session");
  l.spawned_by_harness = trimmed_member(params, "spawned_by_harness");
  l.spawned_by_cwd = trimmed_member(params, "spawned_by_cwd");
  // The reason depends on the session alone; a missing harness or directory does not set it.
  if (!l.spawned_by_session) l.lineage_reason = "daemon mint: spawn request carried no parent edge";
  return l;
}

state::Lineage thread_lineage(const Json& params, const std::optional<spawn_contract::SpawnProvenance>& provenance) {
  if (provenance) {
    auto [session, harness, cwd] = compatibility_parent(provenance->origin);
    // All three parts or none: a partial parent is dropped whole, so provenance and request
    // members are never mixed in one lineage.
    if (session && harness && cwd) return state::Lineage{session, harness, cwd, std::nullopt};
  }
  return lineage_from_request(params);
}

std::optional<std::string> allocate_spawn_id() {
  unsigned char bytes[8];
  // Nonzero means failure, and the unfilled buffer is then never turned into an id.
  if (entropy::fill(bytes, sizeof bytes) != 0) return std::nullopt;
  return "sp-" + text::hex_lower(bytes, sizeof bytes);
}

void stamp_lineage_kinds(std::vector<state::RegistryEntry>& rows) {
  auto fold = [](const std::string& s) {
    std::string out(text::trim(s));
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  // Leads are collected in a pass of their own because a child may stand before its lead in
  // `rows`. Both sides are folded, so ` ABC ` matches `abc`.
  std::set<std::string> leads;
  for (const auto& r : rows)
    if (r.role_level && r.harness_session_id && !text::trim(*r.harness_session_id).empty())
      leads.insert(fold(*r.harness_session_id));
  for (auto& r : rows) {
    // A row without a parent is skipped and keeps whatever kind it had.
    if (!r.spawned_by_session || text::trim(*r.spawned_by_session).empty()) continue;
    // Backlog join workers are named by the lead that spawned them.
    const bool child =
        leads.count(fold(*r.spawned_by_session)) || r.name.starts_with("jn-t-") || r.name.starts_with("j-");
    const char* kind = child ? "child" : "peer";
    if (r.lineage_kind != kind) r.lineage_kind = kind;
  }
}

std::optional<std::pair<double, double>> fleet_split_of(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // yields nothing.
  auto doc = Json::parse(*answer, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto adm = doc.find("admission");
  if (adm == doc.end() || !adm->is_object()) return std::nullopt;
  auto fleet = adm->find("fleet_cores");
  auto machine = adm->find("machine_cores");
  // `{"admission":{"fleet_cores":6,"machine_cores":8}}` gives 6.0 and 8.0; if either is missing or
  // is text, there is no answer.
  if (fleet == adm->end() || machine == adm->end() || !fleet->is_number() || !machine->is_number()) return std::nullopt;
  return std::make_pair(fleet->get<double>(), machine->get<double>());
}

std::optional<std::pair<double, double>> fleet_split() {
  auto [answer, error] = spawn_gate::footprint_cause_raw();
  if (error) return std::nullopt;
  return fleet_split_of(answer);
}

}  // namespace jiv::lanes
