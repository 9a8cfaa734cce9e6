#pragma once
// What follows every committed registry write, outside the lock: rows that
// vanished leave a receipt and events behind, and the identities of new or changed
// sessions reach the backlog's entity tables. Neither can undo nor fail the write.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "registry/receipt/receipt.h"
#include "registry/row/registry_entry.h"

namespace jiv::state::inline store {

/// Stages a removal accounting for every row of `before` that `after` does not
/// account for (by session id, short id, name or alias) and journals one
/// `registry_rows_lost` event listing them, in the agents home's events.jsonl.
/// Returns the number of lost rows.
size_t account_for_removed_rows(const std::filesystem::path& registry, const std::vector<RegistryEntry>& before,
                                const std::vector<RegistryEntry>& after, receipt::RemovalKind kind);

/// The rows of `after` whose (harness_session_id, jiv_id, name) is the triple of no
/// row of `before` and that have a harness session id, by index in `after`.
std::vector<size_t> projected_rows(const std::vector<const RegistryEntry*>& before,
                                   const std::vector<RegistryEntry>& after);

/// Copies the identities of the projected rows into the entity tables of the graph
/// database of the registry's state root (the parent of the agents home). A failure
/// is printed once as "registry identity projection skipped: …" and stops it.
void project_identity(const std::filesystem::path& registry, const std::vector<const RegistryEntry*>& before,
                      const std::vector<RegistryEntry>& after);
/// The same over rows held by value.
void project_identity(const std::filesystem::path& registry, const std::vector<RegistryEntry>& before,
                      const std::vector<RegistryEntry>& after);

/// The fixed word naming this registry writer in `registry_rows_lost`.
inline constexpr const char* kRegistryWriter = "jiv-agents-cpp";

}  // namespace jiv::state::inline store
