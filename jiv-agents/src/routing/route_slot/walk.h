#pragma once
// The slot walk: one filled route-slot request in, one slot decision out, with
// a chain of lines that explains every step it took. Beside it, the tier and
// states legs and the small readers the legs share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::route_slot {

using json_text::Json;

/// Writes exactly one decision into `answer`. Once the lane fold has succeeded,
/// `capacity_slot` holds a copy of the capacity reading the lanes were judged by.
void resolve_slot_walk(Json& answer, const Json& request, std::optional<Json>& capacity_slot);

/// A model picked from the declared inventory by a required band.
Json tier_leg(const Json& request);

/// How the request's rung stands now: what the walk would take and every lane's capacity.
Json states_leg(const Json& request);

/// The current directory, "." when it cannot be read.
std::filesystem::path slot_cwd();
/// Seconds since the epoch with fractions; 0 before the epoch.
double slot_now();
/// The row's text under `key`, trimmed; empty when absent or not a string.
std::string row_value(const Json& row, std::string_view key);
/// The native operator view of a harness: "codex-native", "claude-native" or nothing.
std::optional<std::string> native_view_for(std::string_view harness);

}  // namespace jiv::route_slot
