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

namespace jiv::state::inline store {

namespace fs = std::filesystem;

std::string build_commit_id() { return std::string(version::git_rev()); }

namespace {

bool clears_exit(AgentStatus s) {
  return s == AgentStatus::Ready || s == AgentStatus::Idle || s == AgentStatus::Busy || s == AgentStatus::Live;
}

// The refusal of a document this build cannot write.
Result<void, StateError> check_writable(const fs::path& registry, const Registry& reg, size_t raw_rows) {
  uint32_t min_writer = reg.min_writer_version.value_or(reg.schema_version);
  if (min_writer > REGISTRY_SCHEMA_VERSION || raw_rows != reg.agents.size())
    return Err(StateError::writer_too_old(registry.string(), reg.writer_rev, min_writer, build_commit_id(),
                                          REGISTRY_SCHEMA_VERSION));
  return refuse_source_ahead_schema_bump(registry, reg.schema_version);
}

void stamp_writer(Registry& reg) {
  reg.schema_version = std::max(reg.schema_version, REGISTRY_SCHEMA_VERSION);
  reg.min_writer_version = std::max(reg.min_writer_version.value_or(REGISTRY_SCHEMA_VERSION), REGISTRY_SCHEMA_VERSION);
  reg.writer_rev = build_commit_id();
}

// Everything a write does after its mutation changed `reg`, the rows of an open
// write's document as loaded being `before`: the normalisations and checks, the
// commit, and, outside the lock, the accounting for rows that vanished.
Result<void, StateError> settle_and_commit(const fs::path& registry, registry_store::Write write, Registry& reg,
                                           const std::vector<const RegistryEntry*>& before) {
  // Plain copies of the loaded rows are made only for the removal accounting, which takes whole row lists.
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
      } else if (clears_exit(r.status)) {
        r.exited_at.reset();
      }
    }

    auto lacks_jiv_id = [](const RegistryEntry& r) { return !r.jiv_id || r.jiv_id->empty(); };
    if (std::any_of(reg.agents.begin(), reg.agents.end(), lacks_jiv_id)) {
      identity::TakenSet taken = taken_handles(before);
      for (const auto& h : taken_handles(reg.agents)) taken.insert(h);
      // The first earlier row of the same session id (or, without one, of the
      // same name) lends its jiv_id; a lookup, so that many new rows stay linear.
      std::unordered_map<std::string_view, const RegistryEntry*> first_by_session, first_by_name;
      for (const auto& bp : before) {
        if (bp->harness_session_id) first_by_session.try_emplace(*bp->harness_session_id, bp);
        first_by_name.try_emplace(bp->name, bp);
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
    if (!identities_kept) JIV_TRY(validate_changed_identities(signatures_of(before), reg.agents));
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

    stamp_writer(reg);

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
  project_identity(registry, before, after);
  return {};
}

// Views of decoded rows, for the checks that look at the rows as loaded.
std::vector<const RegistryEntry*> views_of(const std::vector<std::shared_ptr<const RegistryEntry>>& rows) {
  std::vector<const RegistryEntry*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.get());
  return out;
}

// The whole-document way of a row update, on its open write.
Result<void, StateError> update_whole(const fs::path& registry, registry_store::Write write, const RowPick& pick,
                                      const std::function<void(RowEdit&)>& mutation) {
  std::vector<std::shared_ptr<const RegistryEntry>> before;
  JIV_ASSIGN_OR_RETURN(auto decoded, decode_stored(registry, write, &before));
  Registry& reg = decoded.registry;
  JIV_TRY(check_writable(registry, reg, decoded.raw_rows));
  std::vector<const RegistryEntry*> refs;
  refs.reserve(reg.agents.size());
  for (const auto& r : reg.agents) refs.push_back(&r);
  std::optional<size_t> at = pick(refs);
  if (at && *at >= reg.agents.size()) at.reset();
  RowEdit edit{at ? &reg.agents[*at] : nullptr};
  mutation(edit);
  if (at && edit.erase) reg.agents.erase(reg.agents.begin() + static_cast<std::ptrdiff_t>(*at));
  return settle_and_commit(registry, std::move(write), reg, views_of(before));
}

}  // namespace

Result<void, StateError> update_registry_void(const fs::path& registry,
                                              const std::function<void(Registry&)>& mutation) {
  JIV_ASSIGN_OR_RETURN(auto write, registry_store::begin(registry));
  // The rows as loaded, shared with what the store remembers of them.
  std::vector<std::shared_ptr<const RegistryEntry>> before;
  JIV_ASSIGN_OR_RETURN(auto decoded, decode_stored(registry, write, &before));
  Registry& reg = decoded.registry;
  JIV_TRY(check_writable(registry, reg, decoded.raw_rows));
  mutation(reg);
  return settle_and_commit(registry, std::move(write), reg, views_of(before));
}

Result<void, StateError> update_registry_row_void(const fs::path& registry, const RowPick& pick,
                                                  const std::function<void(RowEdit&)>& mutation) {
  JIV_ASSIGN_OR_RETURN(auto write, registry_store::begin(registry));
  JIV_ASSIGN_OR_RETURN(auto settled, decode_settled(registry, write));
  if (!settled) return update_whole(registry, std::move(write), pick, mutation);
  const auto& rows = settled->rows;
  Registry& head = settled->head;
  JIV_TRY(check_writable(registry, head, 0));

  std::optional<size_t> at = pick(rows);
  if (at && *at >= rows.size()) at.reset();
  // Only the picked row is copied for the mutation; every other row stays as stored.
  std::optional<RegistryEntry> changed;
  if (at) changed.emplace(*rows[*at]);
  RowEdit edit{changed ? &*changed : nullptr};
  mutation(edit);

  // The whole document, with the changed row in its place, for what the quick
  // way does not cover: a removal, a new identity, a row without a jiv id, a
  // store that refuses the quick commit.
  auto whole = [&](registry_store::Write w) -> Result<void, StateError> {
    Registry reg = head;
    reg.agents.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (at && i == *at) {
        if (!edit.erase) reg.agents.push_back(*changed);
      } else {
        reg.agents.push_back(*rows[i]);
      }
    }
    return settle_and_commit(registry, std::move(w), reg, rows);
  };
  if (at) {
    const RegistryEntry& was = *rows[*at];
    RegistryEntry& row = *changed;
    auto harness_of = [](const RegistryEntry& r) -> std::string_view {
      if (r.harness && !r.harness->empty()) return *r.harness;
      return r.legacy_provider;
    };
    bool same_identity = row.name == was.name && row.short_id == was.short_id &&
                         row.harness_session_id == was.harness_session_id && harness_of(row) == harness_of(was) &&
                         row.jiv_id == was.jiv_id && row.jiv_id && !row.jiv_id->empty();
    if (edit.erase || !same_identity) return whole(std::move(write));
    // The normalisations every write applies, here to the one row that can need them.
    if (row.status == AgentStatus::Exited) {
      if (!row.exited_at) {
        bool exited_before = std::any_of(rows.begin(), rows.end(), [&](const auto& b) {
          return b->status == AgentStatus::Exited && b->name == row.name;
        });
        if (!exited_before) row.exited_at = time_text::now_rfc3339_like();
      }
    } else if (clears_exit(row.status)) {
      row.exited_at.reset();
    }
    uint64_t live_before = 0;
    for (const auto& r : rows) live_before += is_live(r->status);
    uint64_t live_after = live_before - is_live(was.status) + is_live(row.status);
    JIV_TRY(registry_guard::check_env(registry, live_before, live_after));
    row.backfill_harness_aliases();
    JIV_TRY(validate_single_live_ref(row));
  } else {
    uint64_t live = 0;
    for (const auto& r : rows) live += is_live(r->status);
    JIV_TRY(registry_guard::check_env(registry, live, live));
  }
  stamp_writer(head);
  std::vector<registry_store::Write::RowChange> changes;
  if (at) changes.push_back({*at, &*changed});
  JIV_ASSIGN_OR_RETURN(auto done, write.commit_changed_rows(head, changes));
  if (!done) return whole(std::move(write));
  // The row kept its name and identity triple: nothing vanished and nothing is projected.
  return {};
}

RowPick row_found_by(std::string key) {
  return [key = std::move(key)](const std::vector<const RegistryEntry*>& rows) { return find_row(rows, key); };
}

RowPick first_row_where(std::function<bool(const RegistryEntry&)> test) {
  return [test = std::move(test)](const std::vector<const RegistryEntry*>& rows) -> std::optional<size_t> {
    for (size_t i = 0; i < rows.size(); ++i)
      if (test(*rows[i])) return i;
    return std::nullopt;
  };
}

}  // namespace jiv::state::inline store
