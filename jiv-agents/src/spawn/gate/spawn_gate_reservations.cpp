// Redeeming a reservation: the claim a reserve command took under a worker name
// gives way to the spawn that carries the name.
#include "spawn/gate/spawn_gate_reservations.h"

#include <unistd.h>

#include <cstdio>

#include "claims/store/claims.h"
#include "claims/store/holder_identity.h"

namespace jiv::spawn_gate_reservations {

using json_text::Json;

namespace {

std::optional<std::string> meta_text(const nlohmann::ordered_json& meta, const char* k) {
  auto it = meta.find(k);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Anyone who knows a reserved name can redeem it, so the store's journaled
// override names who redeemed the slot beside who reserved it: a slot taken by
// another caller than the reserver shows afterwards.
std::string override_reason(const std::string& name, const std::string& reserved_by,
                            const std::optional<std::string>& gate_holder) {
  auto id = claims::resolve_identity();
  std::string caller = id.session_id && !id.session_id->empty()
                           ? "session " + *id.session_id + (id.harness ? " (" + *id.harness + ")" : "") + ", "
                           : "";
  // The gate's own process is gone soon after; its holder names the spawner's pid.
  return "redeemed by spawn " + name + "; redeemer " + caller + "pid " + std::to_string(::getpid()) +
         (gate_holder ? ", gate holder " + *gate_holder : "") + "; reserved_by " + reserved_by;
}

}  // namespace

void release_redeemed_reservation(const std::string& name, const std::optional<std::filesystem::path>& root,
                                  const std::optional<std::string>& gate_holder) {
  const std::string key = "worker:" + name;
  auto [state, rec] = claims::status(key, root);
  if ((state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) || !rec) return;
  auto reserved_by = meta_text(rec->metadata, "reserved_by");
  if (!reserved_by || reserved_by->empty()) return;
  std::string reason = meta_text(rec->metadata, "reserved_reason").value_or("no reason recorded");
  auto released = claim_store::force_release(key, override_reason(name, *reserved_by, gate_holder), root);
  if (!released) {
    std::fprintf(stderr, "spawn-gate note: reservation %s could not be released before acquire: %s\n", key.c_str(),
                 released.error().c_str());
    return;
  }
  std::fprintf(stderr, "spawn-gate: redeemed reservation %s (reserved by %s: %s)\n", key.c_str(), reserved_by->c_str(),
               reason.c_str());
}

Json reserved_receipt(const std::vector<std::pair<std::string, std::int64_t>>& reservations) {
  Json out = Json::array();
  for (const auto& [n, exp] : reservations) {
    Json row = Json::object();
    row["name"] = n;
    row["expires_at"] = exp;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace jiv::spawn_gate_reservations
