#pragma once
// An adopted row that replaces an older row of the same session keeps the team
// placement the older row had.

#include "registry/row/registry_entry.h"

namespace jiv::adopt_carry {

/// Gives `fresh` the `role_level`, `role_scope` and `role_grantor` of `replaced`,
/// each only where `fresh` has none; a value on `fresh` is never overwritten.
void carry_adopted_team(state::RegistryEntry& fresh, const state::RegistryEntry& replaced);

}  // namespace jiv::adopt_carry
