#pragma once
// The grid leg: a slot without lanes picks one row of the declared inventory by
// floor band, objective, support, installation and capacity, or refuses with a
// grid note.

#include "base/json_text/json_text.h"

namespace jiv::route_slot {

using json_text::Json;

/// Appends the leg's notes to `chain` and answers a pick {status, candidate, chain} or a `none` decision.
Json grid_leg(const Json& request, Json& chain);

}  // namespace jiv::route_slot
