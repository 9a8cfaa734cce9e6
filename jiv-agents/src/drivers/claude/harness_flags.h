#pragma once
// The extra flags a spawn request hands to a Claude launch, background or
// headless alike, appended in one fixed order.

#include <optional>
#include <string>
#include <vector>

namespace jiv::claude_ask {

/// The extra flags of a Claude launch taken from the spawn request.
struct HarnessFlags {
  std::vector<std::string> state_dirs;          ///< JIV_WORKER_ADD_DIRS entries
  std::vector<std::string> harness_args;        ///< the request's free harness arguments
  std::optional<std::string> add_dir;           ///< the request's add_dir
  std::optional<std::string> agent;             ///< the request's agent profile
  std::optional<std::string> allowed_tools;     ///< the request's tools
  std::optional<std::string> disallowed_tools;  ///< the request's deny_tools

  /// Appends the flags to `argv`: add_dir, agent, tool lists, state dirs, then the
  /// harness arguments as they are (empty ones too); absent or empty members add nothing.
  void push_onto(std::vector<std::string>& argv) const;
};

}  // namespace jiv::claude_ask
