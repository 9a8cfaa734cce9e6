#pragma once
// The checks every registry write relies on: identities stay unique across rows,
// every new row can be found again by some handle, a build run from a source
// checkout never raises the shared registry's schema, and rows can be found by
// the key a harness driver holds. Pure functions of the rows and paths given.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"
#include "registry/row/row_guards.h"
#include "registry/state/decode.h"

namespace jiv::state::inline store {

/// (name, short_id, effective harness, harness_session_id or "").
using IdentitySignature = std::tuple<std::string, std::string, std::string, std::string>;

/// `harness` when present and non-empty, else `legacy_provider`.
std::string effective_harness(const RegistryEntry& row);

/// The identity signature of a row.
IdentitySignature identity_signature(const RegistryEntry& row);

/// The signatures of a list of rows.
std::set<IdentitySignature> signatures_of(const std::vector<RegistryEntry>& rows);
/// The same, of rows held elsewhere.
std::set<IdentitySignature> signatures_of(const std::vector<const RegistryEntry*>& rows);

/// Every handle the rows use: names and short ids (lowercased), jiv handles,
/// and the canonical and legacy handles of their session ids.
identity::TakenSet taken_handles(const std::vector<RegistryEntry>& rows);
/// The same, of rows held elsewhere.
identity::TakenSet taken_handles(const std::vector<const RegistryEntry*>& rows);

/// The handles of a list of rows, indexed for the identity check.
struct IdentityIndex;

/// Indexes the handles of `rows`; the index holds no reference to them.
std::shared_ptr<const IdentityIndex> index_identities(const std::vector<RegistryEntry>& rows);

/// Nothing, or the invariant violation naming the first new or changed row whose name,
/// short id or session handle addresses another row. Adds the number of handle
/// lookups and row comparisons made to `probes` when given.
Result<void, StateError> validate_changed_identities(const std::set<IdentitySignature>& before,
                                                     const std::vector<RegistryEntry>& rows,
                                                     uint64_t* probes = nullptr);

/// The same check with `index`, when given, built by index_identities(rows) beforehand.
Result<void, StateError> validate_changed_identities(const std::set<IdentitySignature>& before,
                                                     const std::vector<RegistryEntry>& rows, const IdentityIndex* index,
                                                     uint64_t* probes);

/// Nothing, or the refusal of a row that carries no handle it can be found by.
Result<void, StateError> validate_resolvable_handle(const RegistryEntry& row);

/// True when one of the six directories above `path` holds a build output marker.
bool in_build_tree(const std::filesystem::path& path);

/// Refuses a schema raise of the shared registry by a program running from source.
Result<void, StateError> refuse_source_ahead_schema_bump(const std::filesystem::path& registry,
                                                         uint64_t current_schema_version);

/// The gate for a whole replacement document (the registry-commit door).
Result<void, StateError> validate_registry_document_change(const std::filesystem::path& registry,
                                                           const json_text::Json& current,
                                                           const json_text::Json& proposed);

/// A proposed document decoded once, with its identity index, so that the work
/// that depends on it alone can be done before the graph lock is taken.
struct PreparedDocument {
  Decoded decoded;
  std::shared_ptr<const IdentityIndex> identities;
};

/// Decodes `document` and indexes its identities.
Result<PreparedDocument, StateError> prepare_registry_document(const std::filesystem::path& registry,
                                                               const json_text::Json& document);

/// validate_registry_document_change on a decoded current and a prepared proposed document.
Result<void, StateError> validate_prepared_change(const std::filesystem::path& registry, const Decoded& current,
                                                  const PreparedDocument& proposed);

/// A driver's key for a row: (effective harness, harness_session_id).
struct WriteKey {
  std::string harness;
  std::optional<std::string> session_id;
};

/// The write key of a row.
WriteKey registry_write_key(const RegistryEntry& row);

/// The row a write key and name address: by harness and full session id, else by
/// an unambiguous name or alias, else by a full session id; none otherwise.
RegistryEntry* find_keyed_mut(Registry& reg, const WriteKey& key, std::string_view name);

}  // namespace jiv::state::inline store
