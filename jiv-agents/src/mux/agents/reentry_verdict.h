#pragma once
// How a Claude agent enters a pane again: the re-entry verdict `jiv-agents
// reentry-plan` answers (the command line, the environment assignments put in
// front of it and the account's configuration directory), read and checked
// whole before any of it is used.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::mux_agents::spawn_journal {

/// One checked re-entry plan.
struct ReentryVerdict {
  std::vector<std::string> argv;                 ///< never empty
  std::vector<std::string> env;                  ///< "NAME=value", in the plan's order
  std::optional<std::string> claude_config_dir;  ///< never empty when present
  bool operator==(const ReentryVerdict&) const = default;

  /// The verdict of a plan document, or why it cannot be used.
  static Result<ReentryVerdict, std::string> from_plan_json(std::string_view text);
  /// The argv to spawn: `argv` alone, or `env`, the assignments, then `argv`.
  std::vector<std::string> prefixed_argv() const;
};

/// True for an environment name the verdict may set: `[A-Z_][A-Z0-9_]*`.
bool assignable_env_name(std::string_view name);

}  // namespace jiv::mux_agents::spawn_journal
