#pragma once
// A node's grid lane: the harness, model, route and account the route-slot
// policy picks for its work, asked of this program's own `route-slot` verb.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace jiv::backlog::dispatch_resolve {

/// The lane the policy picked, or the note that says why there is none.
struct GridLane {
  std::optional<std::string> harness, model, route, account, note;
  bool operator==(const GridLane&) const = default;
};

/// The compact route-slot request for the node's work.
std::string grid_request(const nlohmann::ordered_json& node, const std::optional<std::string>& model,
                         const std::string& work_verb);

/// The grid lane of the node; no lane and no note when the caller names a harness axis.
GridLane grid_lane_for(const nlohmann::ordered_json& node, const std::optional<std::string>& model,
                       const std::optional<std::string>& harness_axis, const std::optional<std::string>& verb);

}  // namespace jiv::backlog::dispatch_resolve
