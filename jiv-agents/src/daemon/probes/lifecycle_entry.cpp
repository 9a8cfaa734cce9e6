/*
 * Turns the identity token of a lifecycle request into one registry row. The rows are encoded as
 * JSON for the shared client resolver, and the row it picks is decoded back into a typed entry
 * whose alias fields are then filled in. A row is rebuilt from a removal tombstone only when the
 * resolver reports NotFound and the caller allows tombstones. Every other failure comes back as
 * error text.
 */
#include "daemon/probes/lifecycle_entry.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "client/verbs/client_verbs.h"
#include "registry/identity/identity.h"
#include "registry/rm_tombstone/rm_tombstone.h"
#include "resume/lifecycle/lifecycle_child.h"

namespace jiv::daemon::lifecycle {

namespace {

using Json = json_text::Json;

// An unnamed tombstone gets the canonical handle of its session id, and an empty host mode stays
// unset instead of becoming an empty string.
state::RegistryEntry from_tombstone(const rm_tombstone::RemovedTombstone& t) {
  state::RegistryEntry row;
  row.name = t.name.empty() ? identity::canonical_handle(t.session_id) : t.name;
  row.short_id = t.short_id;
  row.harness = t.harness;
  row.harness_session_id = t.session_id;
  row.cwd = t.cwd;
  if (!t.host_mode.empty()) row.host_mode = t.host_mode;
  row.status = state::AgentStatus::Orphaned;
  row.origin = "adopted";
  // This is the time of the rebuild, not of the removed agent's creation.
  row.created_at = time_text::now_rfc3339_like();
  return row;
}

}  // namespace

Result<state::RegistryEntry, std::string> entry_for_lifecycle(std::string_view identity,
                                                              const std::filesystem::path& registry,
                                                              const state::Registry& doc, bool cross_project,
                                                              bool tombstones) {
  std::vector<Json> rows;
  rows.reserve(doc.agents.size());
  for (const auto& r : doc.agents) rows.push_back(state::encode_entry(r));
  auto resolved = client_verbs::resolve_entry_with_heal_scoped(rows, identity, registry, cross_project, std::nullopt,
                                                               lifecycle_child::token_healer());
  if (!resolved) {
    // A tombstone answers only for what no registry row holds any more.
    if (resolved.error().kind == client_verbs::ResolveError::Kind::NotFound && tombstones) {
      // On a miss the resolver's own NotFound text is returned below, the same refusal as with
      // tombstones off.
      if (auto t = rm_tombstone::lookup_removed_beside(registry, identity)) return from_tombstone(*t);
    }
    return Err(resolved.error().message());
  }
  if (!resolved->is_object()) return Err(std::string("resolved identity row is unreadable: not an object"));
  auto row = state::decode_entry(*resolved);
  if (!row) return Err("resolved identity row is unreadable: " + row.error().message());
  row->backfill_harness_aliases();
  // A returned value is the legacy id that disagrees with the row's short id; the row is refused
  // rather than one of the two being picked.
  if (auto legacy = row->backfill_short_id())
    return Err(fmt::format("resolved identity row {} has conflicting transport ids (legacy={})",
                           json_text::quote(row->name, false), json_text::quote(*legacy, false)));
  return std::move(*row);
}

}  // namespace jiv::daemon::lifecycle
