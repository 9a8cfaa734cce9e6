#pragma once
// What follows every committed registry write, outside the lock: rows that
// vanished leave a receipt and events behind. It can neither undo nor fail the write.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "registry/state/receipt.h"
#include "registry/state/registry_entry.h"

namespace jiv::state {

/// Stages a removal accounting for every row of `before` that `after` does not
/// account for (by session id, short id, name or alias) and journals one
/// `registry_rows_lost` event listing them, in the agents home's events.jsonl.
/// Returns the number of lost rows.
size_t account_for_removed_rows(const std::filesystem::path& registry, const std::vector<RegistryEntry>& before,
                                const std::vector<RegistryEntry>& after, receipt::RemovalKind kind);

/// The fixed word naming this registry writer in `registry_rows_lost`.
inline constexpr const char* kRegistryWriter = "jiv-agents-cpp";

}  // namespace jiv::state
