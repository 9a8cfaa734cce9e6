#pragma once
// Planner reuse: a planning dispatch handed to a finished planner of a sibling
// node in the same project, instead of a new agent.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/dispatch/launch.h"
#include "backlog/dispatch/spawn.h"

namespace jiv::state {
struct Registry;
}

namespace jiv::backlog::advance_dispatch {

/// The planner chosen for reuse.
struct RetaskCandidate {
  std::string name, substrate;
  std::optional<std::string> harness_session_id;
  bool operator==(const RetaskCandidate&) const = default;
};

/// Reuse declined: the caller cold-spawns.
struct Declined {};
/// The reused planner's session identity.
struct Reused {
  std::string session_id;
};
using ReuseAnswer = std::variant<Declined, Reused, SpawnOutcome>;

/// Hands the node to a finished planner when one fits; may change `record`.
ReuseAnswer reuse_planner(const std::string& node_id, const NodeSpawnArgs& args, nlohmann::ordered_json& record,
                          const ClaimHandle& claim, const std::optional<std::filesystem::path>& journal);

/// The best finished planner of a sibling of the node under `parent` in `project`.
std::optional<RetaskCandidate> finished_planner(const std::vector<nlohmann::ordered_json>& rows,
                                                const state::Registry& registry, const std::string& node_id,
                                                const std::string& parent, const std::string& project);

/// A directory's project identity: its `project.id` setting, else its last component.
std::string base_project_id(const std::filesystem::path& dir);

}  // namespace jiv::backlog::advance_dispatch
