#include "registry/state/update.h"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "base/version/version.h"
#include "os/process_proof/process_proof.h"
#include "registry/identity/identity.h"
#include "registry/state/accounting.h"
#include "registry/state/decode.h"
#include "registry/state/registry_guard.h"
#include "registry/state/registry_store.h"
#include "registry/state/validate.h"

namespace jiv::state {

namespace fs = std::filesystem;

std::string build_commit_id() { return std::string(version::git_rev()); }

Result<void, StateError> update_registry_void(const fs::path& registry,
                                              const std::function<void(Registry&)>& mutation) {
  std::vector<RegistryEntry> before;
  std::vector<RegistryEntry> after;
  {
    JIV_ASSIGN_OR_RETURN(auto write, registry_store::begin(registry));

    JIV_ASSIGN_OR_RETURN(auto decoded, decode_stored(registry, write));
    Registry& reg = decoded.registry;

    uint32_t min_writer = reg.min_writer_version.value_or(reg.schema_version);
    if (min_writer > REGISTRY_SCHEMA_VERSION || decoded.raw_rows != reg.agents.size())
      return Err(StateError::writer_too_old(registry.string(), reg.writer_rev, min_writer, build_commit_id(),
                                            REGISTRY_SCHEMA_VERSION));
    JIV_TRY(refuse_source_ahead_schema_bump(registry, reg.schema_version));

    before = reg.agents;
    auto sigs_before = signatures_of(before);

    mutation(reg);

    // exited_at follows the status; the stamp is taken once per transaction.
    std::set<std::string> exited_before;
    for (const auto& r : before)
      if (r.status == AgentStatus::Exited) exited_before.insert(r.name);
    std::optional<std::string> now;
    for (auto& r : reg.agents) {
      if (r.status == AgentStatus::Exited) {
        if (!r.exited_at && !exited_before.count(r.name)) {
          if (!now) now = time_text::now_rfc3339_like();
          r.exited_at = *now;
        }
      } else if (r.status == AgentStatus::Ready || r.status == AgentStatus::Idle || r.status == AgentStatus::Busy ||
                 r.status == AgentStatus::Live) {
        r.exited_at.reset();
      }
    }

    identity::TakenSet taken = taken_handles(before);
    for (const auto& h : taken_handles(reg.agents)) taken.insert(h);
    for (auto& r : reg.agents) {
      if (r.jiv_id && !r.jiv_id->empty()) continue;
      const RegistryEntry* source = nullptr;
      for (const auto& b : before) {
        bool match = r.harness_session_id && !r.harness_session_id->empty()
                         ? b.harness_session_id == r.harness_session_id
                         : b.name == r.name;
        if (match) {
          source = &b;
          break;
        }
      }
      if (source && source->jiv_id && !source->jiv_id->empty()) {
        r.jiv_id = source->jiv_id;
        continue;
      }
      auto minted = identity::mint_unique_jiv_id(taken);
      if (!minted) return Err(StateError::invariant(minted.error().message()));
      taken.insert(identity::ascii_lower(minted->substr(0, 8)));
      r.jiv_id = *minted;
    }

    uint64_t live_before = 0, live_after = 0;
    for (const auto& r : before) live_before += is_live(r.status);
    for (const auto& r : reg.agents) live_after += is_live(r.status);
    JIV_TRY(registry_guard::check_env(registry, live_before, live_after));

    for (auto& r : reg.agents) r.backfill_harness_aliases();

    JIV_TRY(validate_changed_identities(sigs_before, reg.agents));
    for (const auto& r : reg.agents) JIV_TRY(validate_single_live_ref(r));
    std::unordered_set<std::string_view> known_names;
    known_names.reserve(before.size());
    for (const auto& b : before) known_names.insert(b.name);
    for (const auto& r : reg.agents)
      if (!known_names.count(r.name)) JIV_TRY(validate_resolvable_handle(r));

    reg.schema_version = std::max(reg.schema_version, REGISTRY_SCHEMA_VERSION);
    reg.min_writer_version =
        std::max(reg.min_writer_version.value_or(REGISTRY_SCHEMA_VERSION), REGISTRY_SCHEMA_VERSION);
    reg.writer_rev = build_commit_id();

    JIV_TRY(std::move(write).commit_registry(reg));
    after = std::move(reg.agents);
  }
  // Outside the lock: rows that vanished leave a trace. The mutation's own
  // removals are declared ones.
  account_for_removed_rows(registry, before, after, receipt::RemovalKind::Declared);
  return {};
}

}  // namespace jiv::state
