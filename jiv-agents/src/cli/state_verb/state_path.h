#pragma once
// The `state` verb: `state path <name>` prints where a project's named state file
// lives, for scripts and skills; the other words route its sub-verbs.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "home/state_layout/state_path.h"

namespace jiv::state_path {

/// The `state` verb: the words after "state"; returns the exit code.
int run(std::span<const std::string> args);

}  // namespace jiv::state_path
