#pragma once
// The registry row of a Codex thread agent, built from its started thread, and
// the working directory a thread lane is given for a node.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "daemon/lanes/lane_thread.h"
#include "registry/identity/spawn_contract.h"
#include "registry/row/registry_entry.h"

namespace jiv::lanes {

/// A lead's role: level 0, 1 or 2 and its scope.
struct Role {
  uint32_t level = 0;
  std::string scope;
};

/// Everything the row is made of.
struct ThreadEntryInputs {
  std::string name;
  std::string cwd;
  std::optional<std::string> model, effort, node, account;
  std::vector<std::string> harness_args;
  const nlohmann::ordered_json* params = nullptr;
  std::optional<spawn_contract::SpawnProvenance> provenance;
  std::optional<Role> role;
};

/// The row of a started thread; `spawn_id` is the id allocated for a provenance-carrying spawn.
state::RegistryEntry build_codex_thread_entry(const ThreadEntryInputs& in, const LaneThread& thread,
                                              const std::optional<std::string>& spawn_id);

/// The node's work directory from the launch-workdir decision, or its hold as the refusal.
Result<std::string, std::string> ensure_node_workdir(const std::string& cwd, const std::string& node,
                                                     const std::string& harness);

}  // namespace jiv::lanes
