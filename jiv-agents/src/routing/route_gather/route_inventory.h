#pragma once
// The inventory leg: what this machine can route to and what is wrong with each
// route. Every inventory row normalised and judged, a refusal line for each row
// whose harness is not installed, and the rows pinning an older Codex model
// than the newest of their family.

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::route_inventory {

using json_text::Json;

/// `inventory_leg_with` over the `routing.models` configured for the working directory.
Json inventory_leg(const Json& payload);

/// {"rows", "refusals", "drift"} for the payload's inventory rows and `known_harnesses`,
/// with context windows read from `model_rows`. Never fails.
Json inventory_leg_with(const Json& payload, const agents_config::ConfigArray& model_rows);

}  // namespace jiv::route_inventory
