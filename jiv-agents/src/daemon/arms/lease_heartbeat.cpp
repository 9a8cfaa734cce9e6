/*
 * Performs a heartbeat in fixed steps: list the claims leased to this machine, keep the live ones,
 * renew them in one call, then look up each remembered claim that was not renewed to see whether
 * it was taken. beat_as does this work; run_with adds the store check and the lock, and run_arm
 * binds the process-wide state. The held map is the memory between beats and is replaced only once
 * every read has succeeded.
 */
#include "daemon/arms/lease_heartbeat.h"

#include <algorithm>
#include <iostream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/classify.h"
#include "claims/store/lease.h"
#include "claims/store/leases_on_primary.h"
#include "claims/store/probes.h"
#include "daemon/arms/internal/process_state.h"

namespace jiv::lease_heartbeat {

Result<Beat, std::string> beat_as(const store_remote::Remote& remote, Held& held, std::int64_t lease_ms,
                                  const std::string& machine_id) {
  if (machine_id.empty()) return Err(std::string(kNoMachineId));
  claim_store::Db primary(remote);
  JIV_ASSIGN_OR_RETURN(auto leased, claim_store::leased_on(primary, machine_id));
  std::vector<claims::ClaimRecord> live;
  for (auto& c : leased)
    if (claims_classify::is_live(c)) live.push_back(std::move(c));
  Beat out;
  // With nothing live no renewal is sent, yet the loop below still runs: `out.renewed` is empty,
  // so every remembered claim is looked up.
  if (!live.empty()) {
    JIV_ASSIGN_OR_RETURN(out.renewed, claim_store::extend_leases(remote, machine_id, lease_ms, live));
  }
  auto renewed = [&out](const std::string& key) {
    return std::find(out.renewed.begin(), out.renewed.end(), key) != out.renewed.end();
  };
  // Every loss is confirmed before any is journaled: a read that fails keeps the
  // map as it was, so the same losses are looked at again next time.
  std::vector<std::tuple<std::string, std::string, std::string>> losses;
  for (const auto& [key, holder] : held) {
    if (renewed(key)) continue;
    JIV_ASSIGN_OR_RETURN(auto rec, claim_store::record_for(primary, key));
    // Without a record there is no other holder to name, so the claim is not reported as lost.
    if (!rec) continue;
    if (auto reason = claim_store::taker(*rec, key, holder)) losses.emplace_back(key, holder, *reason);
  }
  for (const auto& [key, holder, reason] : losses) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["key"] = key;
    data["holder"] = holder;
    data["reason"] = reason;
    claims::emit_audit_event(std::nullopt, "claim_lost", std::move(data));
    out.lost.emplace_back(key, reason);
  }
  // Built from this beat's renewals alone, so a lost or dead claim drops out here and the next
  // beat does not report it again.
  Held next;
  for (const auto& c : live)
    if (renewed(c.key)) next.emplace(c.key, c.holder);
  held = std::move(next);
  return out;
}

Result<Beat, std::string> beat(const store_remote::Remote& remote, Held& held, std::int64_t lease_ms) {
  return beat_as(remote, held, lease_ms, claims::machine_id());
}

void run_with(const daemon_arms::StoreSetting& setting, std::atomic<bool>& warned, std::ostream& err,
              HeldMap& held, const std::string& machine_id) {
  auto remote = daemon_arms::store_or_warn(setting, "lease-heartbeat", warned, err);
  if (!remote) return;
  // Held during the requests too, so two overlapping runs cannot start from the same old map and
  // journal one loss twice.
  std::lock_guard guard(held.lock);
  if (auto r = beat_as(*remote, held.map, kLeaseMs, machine_id); !r)
    err << "lease-heartbeat: " << r.error() << "\n" << std::flush;
}

void run_arm(const daemon::Ctx&) {
  run_with(store_remote::configured(), daemon_arms::state::lease_heartbeat_warned, std::cerr,
           daemon_arms::state::lease_held, claims::machine_id());
}

}  // namespace jiv::lease_heartbeat
