#pragma once
// The write policies of a joined wide plan's bands: each joiner's band may
// write where its tasks write and must not edit what the other bands write,
// unless the bands' surfaces collide or say nothing usable.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/advance_join/plan_graph.h"

namespace jiv::backlog::advance_join {

/// Band name to its policy record (`band`, `verdict`, `allow_write`, `deny_edit`), one per distinct band.
std::map<std::string, nlohmann::ordered_json> write_policies(const PlanGraph& graph, const std::vector<std::string>& bands);

}  // namespace jiv::backlog::advance_join
