#pragma once
// A node handed to a new agent, run to its one notice off whoever asked: the
// node read through the jiv program's backlog verbs (a named node, or the next
// ready one), then `agents spawn` for a worker or a planner, both children on
// one 75-second budget counted from the start.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/agents/child_run.h"
#include "mux/agents/launch_outcome.h"

namespace jiv::mux_agents::dispatch_launch {

/// The node a backlog read names.
struct NodeIdentity {
  std::string id;
  std::string slug;    ///< empty when the node has none
  std::string parent;  ///< empty when the node has none
};

/// The identity of the last line of `text` that is a JSON object with a text
/// `id` (lines trimmed); none when no line is.
std::optional<NodeIdentity> node_identity(std::string_view text);

}  // namespace jiv::mux_agents::dispatch_launch

namespace jiv::mux_agents::agent_launch {

/// The read and the spawn share this budget: a slow read leaves the spawn the rest.
inline constexpr std::chrono::seconds kDispatchBudget{75};

/// What a dispatch runs with; tests stand in the children.
struct DispatchEnv {
  std::string jiv_bin;  ///< the program both children run
  std::function<std::optional<dispatch_launch::CapturedRun>(dispatch_launch::Clock::duration timeout,
                                                            dispatch_launch::Clock::time_point deadline,
                                                            const std::vector<std::string>& argv)>
      run = dispatch_launch::run_jiv_captured_full;
  /// The agents event journal, for a refused spawn nobody journaled.
  dispatch_launch::AppendEvent append;
};

/// Dispatches `node` (the next ready node when none) under `account`, to a
/// planner when `plan`; the one notice line the operator sees, never empty.
std::string run_dispatch_one(const std::optional<std::string>& node, const std::optional<std::string>& account,
                             bool plan, const DispatchEnv& env);

}  // namespace jiv::mux_agents::agent_launch
