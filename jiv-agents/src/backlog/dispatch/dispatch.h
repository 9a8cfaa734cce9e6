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

namespace quota_route {

/// The quota route's decision for one dispatch.
struct AutonomousRoute {
  std::string decision;  ///< "defer", "cutover", or another word such as "stay"
  std::optional<double> retry_at;
  std::string reason;
  std::optional<std::string> from, to, harness_to, window;
};

/// The route for a dispatch on `provider`.
AutonomousRoute select_autonomous_route(const std::string& provider, const std::optional<std::string>& priority,
                                        bool pinned, const std::optional<std::filesystem::path>& cwd,
                                        const std::string& node_id, double now);
/// True when the node or the caller pins the launch to its provider.
bool launch_is_pinned(const nlohmann::ordered_json& node, const std::optional<std::string>& provider,
                      const std::optional<std::string>& model, const std::optional<std::filesystem::path>& cwd);
/// Seconds since the epoch with their fraction; 0 before the epoch.
double now_secs();

}  // namespace quota_route

namespace autobrief {

/// The brief of one dispatch: its label and the text handed to the spawn.
struct DispatchBrief {
  std::string label;
  std::optional<std::string> text;
};
/// The node's dispatch brief.
DispatchBrief resolve_dispatch_brief(const nlohmann::ordered_json& node);

}  // namespace autobrief

}  // namespace jiv::backlog
