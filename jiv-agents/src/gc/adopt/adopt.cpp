#include "gc/adopt/adopt.h"

namespace jiv::gc_adopt {

bool adopted_row_is_finished(const state::RegistryEntry&, const RosterCell&) { return false; }

bool origin_corpse(const state::RegistryEntry&, bool, const RosterCell&) { return false; }

}  // namespace jiv::gc_adopt
