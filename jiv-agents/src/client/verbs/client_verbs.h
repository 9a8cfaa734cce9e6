#pragma once
// Row lookups and row minting shared by the agent verbs that name or adopt a
// session: finding the row an identifier names, minting a row for a session the
// registry does not know, and upserting that row by its harness session id.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "registry/row/registry_entry.h"

namespace jiv::manifest_lookup {
struct ManifestIdentity;
}
namespace jiv::state {
struct Registry;
}

namespace jiv::client_verbs {

using Json = json_text::Json;

/// No row carries the identifier.
struct NotFound {};
/// Several rows carry it at the same (best) rank.
struct Ambiguous {
  std::vector<Json> rows;
};
/// What an identifier names among the rows: one row, several, or none.
using FindResult = std::variant<Json, Ambiguous, NotFound>;

/// Trims `identifier` and matches rows by session id (the best session tier
/// wins: full id, then canonical handle, then legacy suffix), else by `name`,
/// else by `short_id`.
FindResult find_agent_entry(const std::vector<Json>& rows, std::string_view identifier);

/// A new row for the session a manifest records, stamped `now`: harness, session
/// id, name, short id, origin and the adopter's lineage; the model, route,
/// placement and process fields unset. No effects beyond reading the environment.
state::RegistryEntry mint_synthesized_entry(const manifest_lookup::ManifestIdentity& manifest, const std::string& now);

/// Replaces the row with the same non-empty `harness_session_id` by `row` (keeping
/// the old row's name, birth, status, process, mux and history fields, and its
/// team placement), else appends `row`. Returns the row as it now stands.
state::RegistryEntry upsert_synthesized_row(state::Registry& registry, state::RegistryEntry row);

}  // namespace jiv::client_verbs
