#include "registry/state/update.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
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
  // The rows as loaded, shared with what the store remembers of them; plain
  // copies are made only for the checks that take whole row lists.
  std::vector<std::shared_ptr<const RegistryEntry>> before;
  std::optional<std::vector<RegistryEntry>> before_copies;
  auto copies = [&]() -> const std::vector<RegistryEntry>& {
    if (!before_copies) {
      before_copies.emplace();
      before_copies->reserve(before.size());
      for (const auto& b : before) before_copies->push_back(*b);
    }
    return *before_copies;
  };
  std::vector<RegistryEntry> after;
  {
    JIV_ASSIGN_OR_RETURN(auto write, registry_store::begin(registry));

    JIV_ASSIGN_OR_RETURN(auto decoded, decode_stored(registry, write, &before));
    Registry& reg = decoded.registry;

    uint32_t min_writer = reg.min_writer_version.value_or(reg.schema_version);
    if (min_writer > REGISTRY_SCHEMA_VERSION || decoded.raw_rows != reg.agents.size())
      return Err(StateError::writer_too_old(registry.string(), reg.writer_rev, min_writer, build_commit_id(),
                                            REGISTRY_SCHEMA_VERSION));
    JIV_TRY(refuse_source_ahead_schema_bump(registry, reg.schema_version));

    mutation(reg);

    // Most writes change a row or two of thousands: a row still in its place
    // with the same identity needs none of the checks that look for new or
    // changed identities, and the sets those checks use are built only when
    // some row needs them.
    auto same_place = [&](size_t i, auto&& same) { return i < before.size() && same(*before[i], reg.agents[i]); };

    // exited_at follows the status; the stamp is taken once per transaction.
    std::optional<std::set<std::string>> exited_before;
    std::optional<std::string> now;
    for (auto& r : reg.agents) {
      if (r.status == AgentStatus::Exited) {
        if (r.exited_at) continue;
        if (!exited_before) {
          exited_before.emplace();
          for (const auto& b : before)
            if (b->status == AgentStatus::Exited) exited_before->insert(b->name);
        }
        if (!exited_before->count(r.name)) {
          if (!now) now = time_text::now_rfc3339_like();
          r.exited_at = *now;
        }
      } else if (r.status == AgentStatus::Ready || r.status == AgentStatus::Idle || r.status == AgentStatus::Busy ||
                 r.status == AgentStatus::Live) {
        r.exited_at.reset();
      }
    }

    auto lacks_jiv_id = [](const RegistryEntry& r) { return !r.jiv_id || r.jiv_id->empty(); };
    if (std::any_of(reg.agents.begin(), reg.agents.end(), lacks_jiv_id)) {
      identity::TakenSet taken = taken_handles(copies());
      for (const auto& h : taken_handles(reg.agents)) taken.insert(h);
      // The first earlier row of the same session id (or, without one, of the
      // same name) lends its jiv_id; a lookup, so that many new rows stay linear.
      std::unordered_map<std::string_view, const RegistryEntry*> first_by_session, first_by_name;
      for (const auto& bp : before) {
        if (bp->harness_session_id) first_by_session.try_emplace(*bp->harness_session_id, bp.get());
        first_by_name.try_emplace(bp->name, bp.get());
      }
      auto first_in = [](const auto& m, std::string_view key) -> const RegistryEntry* {
        auto it = m.find(key);
        return it == m.end() ? nullptr : it->second;
      };
      for (auto& r : reg.agents) {
        if (!lacks_jiv_id(r)) continue;
        const RegistryEntry* source = r.harness_session_id && !r.harness_session_id->empty()
                                          ? first_in(first_by_session, *r.harness_session_id)
                                          : first_in(first_by_name, r.name);
        if (source && source->jiv_id && !source->jiv_id->empty()) {
          r.jiv_id = source->jiv_id;
          continue;
        }
        auto minted = identity::mint_unique_jiv_id(taken);
        if (!minted) return Err(StateError::invariant(minted.error().message()));
        taken.insert(identity::ascii_lower(minted->substr(0, 8)));
        r.jiv_id = *minted;
      }
    }

    uint64_t live_before = 0, live_after = 0;
    for (const auto& r : before) live_before += is_live(r->status);
    for (const auto& r : reg.agents) live_after += is_live(r.status);
    JIV_TRY(registry_guard::check_env(registry, live_before, live_after));

    for (auto& r : reg.agents) r.backfill_harness_aliases();

    // A row whose identity signature is its predecessor's in the same place is
    // in the before set; only when some row is not is the set built.
    auto harness_of = [](const RegistryEntry& r) -> std::string_view {
      if (r.harness && !r.harness->empty()) return *r.harness;
      return r.legacy_provider;
    };
    auto session_of = [](const RegistryEntry& r) -> std::string_view {
      return r.harness_session_id ? std::string_view(*r.harness_session_id) : std::string_view();
    };
    // The fields of identity_signature, compared without building it.
    auto same_signature = [&](const RegistryEntry& a, const RegistryEntry& b) {
      return a.name == b.name && a.short_id == b.short_id && session_of(a) == session_of(b) &&
             harness_of(a) == harness_of(b);
    };
    bool identities_kept = true;
    for (size_t i = 0; identities_kept && i < reg.agents.size(); ++i) identities_kept = same_place(i, same_signature);
    if (!identities_kept) JIV_TRY(validate_changed_identities(signatures_of(copies()), reg.agents));
    for (const auto& r : reg.agents) JIV_TRY(validate_single_live_ref(r));
    auto same_name = [](const RegistryEntry& a, const RegistryEntry& b) { return a.name == b.name; };
    std::optional<std::unordered_set<std::string_view>> known_names;
    for (size_t i = 0; i < reg.agents.size(); ++i) {
      if (same_place(i, same_name)) continue;
      if (!known_names) {
        known_names.emplace();
        known_names->reserve(before.size());
        for (const auto& b : before) known_names->insert(b->name);
      }
      if (!known_names->count(reg.agents[i].name)) JIV_TRY(validate_resolvable_handle(reg.agents[i]));
    }

    reg.schema_version = std::max(reg.schema_version, REGISTRY_SCHEMA_VERSION);
    reg.min_writer_version =
        std::max(reg.min_writer_version.value_or(REGISTRY_SCHEMA_VERSION), REGISTRY_SCHEMA_VERSION);
    reg.writer_rev = build_commit_id();

    JIV_TRY(std::move(write).commit_registry(reg));
    after = std::move(reg.agents);
  }
  // Outside the lock: rows that vanished leave a trace. The mutation's own
  // removals are declared ones.
  // A row whose name is still held in its place is accounted for; only when
  // some row is not are the lists compared.
  bool names_kept = before.size() <= after.size();
  for (size_t i = 0; names_kept && i < before.size(); ++i) names_kept = before[i]->name == after[i].name;
  if (!names_kept) account_for_removed_rows(registry, copies(), after, receipt::RemovalKind::Declared);
  std::vector<const RegistryEntry*> before_refs;
  before_refs.reserve(before.size());
  for (const auto& b : before) before_refs.push_back(b.get());
  project_identity(registry, before_refs, after);
  return {};
}

}  // namespace jiv::state
