#include "session/first_check/first_check.h"

#include "claims/store/claim_record.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::first_check {

namespace {

bool running(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live;
}

}  // namespace

bool lead_can_delegate(const claims::ClaimRecord& record, const std::optional<std::string>& session_id,
                       const std::optional<std::string>& harness) {
  if (!session_id || !harness) return false;
  if (!record.key.starts_with("node:")) return false;
  if (record.session_id != session_id) return false;
  // A claim already handed over belongs to the worker it was handed to.
  if (record.holder.starts_with("spawn-handover:")) return false;
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return false;
  auto registry = state::load_registry(home->path() / "registry.json");
  if (!registry) return false;
  const state::RegistryEntry* row = registry->find_by_session(*harness, *session_id);
  return row && running(row->status) && row->role_level.has_value();
}

}  // namespace jiv::first_check
