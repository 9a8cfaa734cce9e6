#pragma once
// The task graph of a wide plan: the YAML task block of its "Execution
// Strategy" section read into tasks with their surfaces and blockers, and the
// waves that group them; and the plan's width, the most tasks that may run at
// once under its blockers, its wave order and its shared surfaces. Pure reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::backlog::advance_join {

/// The task graph of one plan.
struct PlanGraph {
  std::vector<std::vector<std::string>> waves;               ///< task ids per wave, as listed
  std::map<std::string, std::set<std::string>> surfaces;     ///< every task's surfaces
  std::vector<std::string> difficulties;                     ///< per wave: "low", "medium", "high" or ""
  std::map<std::string, std::set<std::string>> blocked_by;   ///< tasks that carry the key only
  bool operator==(const PlanGraph&) const = default;
};

/// The graph of the plan file at `path`, or the first fault's message.
Result<PlanGraph, std::string> plan_graph(const std::filesystem::path& path);
/// The graph of a plan document's text, or the first fault's message.
Result<PlanGraph, std::string> plan_graph_text(const std::string& doc);

/// A task id or wave member: null is "", a string itself, anything else its compact JSON.
std::string scalar(const nlohmann::ordered_json& value);
/// The surfaces or blockers of a list; an element that is no string or blank is refused.
Result<std::set<std::string>, std::string> strings(const nlohmann::ordered_json& list);

/// The plan's width, or why its tasks can never all run.
Result<std::uint64_t, std::string> width(const PlanGraph& graph);

}  // namespace jiv::backlog::advance_join
