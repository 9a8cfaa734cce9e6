#pragma once
// The spawn seam served inside jiv when no Python front end is installed: the
// spawn's words are composed with the configured defaults, and the composed spawn
// runs through the jiv-agents spawn entry in this same process.

#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::front::door {

/// The scan the composition reads of a spawn: its parsed request params and its words.
json_text::Json composition_scan(const json_text::Json& params, std::span<const std::string> words);

/// Serves `jiv agents spawn <words>` (the words after "spawn"); returns the exit code.
int run_spawn_seam(std::span<const std::string> words);

}  // namespace jiv::front::door
