#pragma once
// The cells of the agent table that are made from a whole list row rather than
// from one key.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jiv::list_row {

/// "{observed} (observed)", "{observed} (observed; requested {requested})" for a
/// substitute, "{model} ({basis or requested})", "{requested} (requested)" or
/// "- (unrequested)".
std::string model_cell(const nlohmann::ordered_json& row);

/// "#{pr}", else by `pr_basis`: "none" (no-pr), "- (no-node)", "? ({basis})" or
/// "? (unmeasured)" without one.
std::string pr_cell(const nlohmann::ordered_json& row);

}  // namespace jiv::list_row
