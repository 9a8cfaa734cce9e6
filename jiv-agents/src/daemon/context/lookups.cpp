/*
 * Two stateless passes over rows and records the caller has already loaded, each gathering its
 * result in an ordered container.
 */
#include "daemon/context/lookups.h"

#include "claims/store/claim_record.h"

namespace jiv::daemon {

std::set<std::string> live_lead_sessions(const std::vector<state::RegistryEntry>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (!r.role_scope || !r.harness_session_id) continue;
    // Any other status counts as live, so an orphaned lead keeps its session in the result.
    if (r.status == state::AgentStatus::Exited || r.status == state::AgentStatus::PermanentDead) continue;
    out.insert(*r.harness_session_id);
  }
  return out;
}

std::map<std::string, std::string> held_claims(const std::vector<claims::ClaimRecord>& records,
                                               const std::vector<std::string>& keys) {
  // Repeated keys collapse here, and a key without a record is simply missing from the result.
  const std::set<std::string> wanted(keys.begin(), keys.end());
  std::map<std::string, std::string> out;
  for (const auto& r : records)
    if (wanted.count(r.key)) out.insert_or_assign(r.key, r.holder);
  return out;
}

}  // namespace jiv::daemon
