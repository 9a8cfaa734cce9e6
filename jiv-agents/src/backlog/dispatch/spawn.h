#pragma once
// A node's spawn resolved into the complete argument set of one agent launch,
// and the launch itself: `agents spawn` run bounded in exactly the resolved
// environment, its exit and receipt read, the launch record journaled.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/dispatch/launch.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_dispatch {

/// What the caller knows of one node's spawn.
struct SpawnInputs {
  std::string id;
  std::optional<std::string> cwd, slug;
  nlohmann::ordered_json node;
  std::optional<std::string> model, harness_axis, lane_harness, verb, brief, source, command;
};

/// The node's spawn arguments, or the one refusal message.
Result<NodeSpawnArgs, std::string> resolve_node_spawn_inner(const SpawnInputs& in);

/// The spawn of a reconcile dispatch of `node` in `cwd` against `target`.
Result<NodeSpawnArgs, std::string> resolve_reconcile_spawn(const nlohmann::ordered_json& node, const std::string& cwd,
                                                           const std::string& target);

/// The harness session identity names removed from a backlog-driven launch.
std::vector<std::string> ambient_scrub_names();

/// The key and holder of the claim a caller took for a dispatch.
using ClaimHandle = std::optional<std::pair<std::string, std::string>>;

/// A started agent: its launch identity and the final launch record.
struct Launched {
  std::string short_id;
  nlohmann::ordered_json record;
};

/// Launches a resolved dispatch; the identity and record, or what stopped it.
Result<Launched, SpawnOutcome> launch_resolved(const std::string& node_id, const nlohmann::ordered_json& node,
                                               NodeSpawnArgs args, const ClaimHandle& claim,
                                               const std::string& caller, const std::optional<std::string>& source,
                                               const std::optional<std::filesystem::path>& journal);

}  // namespace jiv::backlog::advance_dispatch
