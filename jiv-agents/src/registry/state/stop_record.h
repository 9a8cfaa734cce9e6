#pragma once
// The one writer of a row's stop record: who stopped the agent, when and why.

#include <optional>
#include <string>
#include <string_view>

#include "registry/row/registry_entry.h"

namespace jiv::state::inline store {

/// Replaces the row's stop record whole with {by, now, reason}; no other field changes.
void record_stop(RegistryEntry& row, std::string_view by, std::optional<std::string> reason);

}  // namespace jiv::state::inline store
