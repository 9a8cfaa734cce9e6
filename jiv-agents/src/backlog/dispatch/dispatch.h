#pragma once
// A node's dispatch as the advance engine asks for it: the worker launch, the
// quota route, the dispatch brief, the node's model and the harness an
// operator's axis names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/spawn_failure.h"
#include "backlog/dispatch/autobrief.h"
#include "backlog/dispatch/quota_route.h"
#include "base/result/result.h"

namespace jiv::backlog {

namespace advance_dispatch {

using Json = nlohmann::ordered_json;

/// What one worker launch is given.
struct SpawnRequest {
  std::string node_id;
  std::string cwd;
  std::optional<std::string> title;
  Json node;
  std::optional<std::string> model, provider_hint, target_harness, verb, brief;
  std::string claim_key, claim_holder;
  std::string caller;
  std::optional<std::string> source;
  std::optional<std::filesystem::path> events_path;
};

/// A launched worker: its short id and launch receipt.
struct Spawned {
  std::string short_id;
  Json receipt;
};

/// Resolves the node's spawn and launches it.
Result<Spawned, advance::SpawnFailure> spawn_worker(const SpawnRequest& request);

/// The model a node runs with: the explicit one, the node's own, else the route slot's.
std::optional<std::string> node_model(const Json& node, const std::optional<std::string>& explicit_model,
                                      const std::optional<std::string>& provider, bool difficulty = false);

/// The harness an axis value (a harness name or an account record id) runs, or none.
std::optional<std::string> launch_harness_axis(const std::string& axis);

}  // namespace advance_dispatch

}  // namespace jiv::backlog
