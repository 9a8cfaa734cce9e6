/*
 * Decides each role field on its own, so the resulting row may mix values from both rows.
 */
#include "registry/row/adopt_carry.h"

namespace jiv::adopt_carry {

void carry_adopted_team(state::RegistryEntry& fresh, const state::RegistryEntry& replaced) {
  if (!fresh.role_level) fresh.role_level = replaced.role_level;
  if (!fresh.role_scope) fresh.role_scope = replaced.role_scope;
  if (!fresh.role_grantor) fresh.role_grantor = replaced.role_grantor;
}

}  // namespace jiv::adopt_carry
