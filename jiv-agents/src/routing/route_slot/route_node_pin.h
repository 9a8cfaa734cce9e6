#pragma once
// Pins that fix a spawn's model from outside the lane walk: a model, route or
// vendor the operator typed, and the model or harness pinned on the backlog node;
// and the node's effort pin on a chosen candidate.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::route_slot {

using json_text::Json;

/// The (row name, row) pairs of `declared_rows` whose trimmed `model` equals
/// `model` byte for byte, in the rows' order.
std::vector<std::pair<std::string, const Json*>> rows_naming_model(const Json& declared_rows, std::string_view model);

/// The operator's typed model, route or vendor decides: a pin, an ambiguity
/// refusal, or no choice. Nothing when nothing was typed.
std::optional<Json> operator_pin_leg(const Json& request, Json& chain);

/// The node's pinned model decides when one declared harness carries it; otherwise
/// the leg only adds its notes and the walk goes on (nothing returned).
std::optional<Json> node_pin_leg(const Json& request, Json& chain);

/// Sets the chosen candidate's `effort` to the node's effort when the harness accepts it.
void attach_effort_pin(Json& answer, const Json& request);

}  // namespace jiv::route_slot
