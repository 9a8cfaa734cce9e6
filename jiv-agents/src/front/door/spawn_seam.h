#pragma once
// The spawn seam served inside jiv when no Python front end is installed: the
// spawn's words are composed with the configured defaults, and the composed spawn
// runs through the jiv-agents spawn entry in this same process.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::front::door {

/// The scan the composition reads of a spawn: its parsed request params and its words.
json_text::Json composition_scan(const json_text::Json& params, std::span<const std::string> words);

/// The words a dispatcher adds to a spawn for the front end alone, taken out of it.
struct DispatchWords {
  std::vector<std::string> words;               ///< the spawn's other words, in order
  std::optional<std::string> slug;              ///< `--slug`: the node's readable name
  std::optional<std::string> session_phase;     ///< `--session-phase`: the work phase declared
  std::optional<std::string> dispatch_account;  ///< `--dispatch-account`: the account dispatch chose
};

/// Takes `--slug`, `--session-phase` and `--dispatch-account` (spaced or joined by "=")
/// out of a spawn's words up to its first `--` or `--argv`; a flag with no value is refused.
Result<DispatchWords, std::string> take_dispatch_words(std::span<const std::string> words);

/// Serves `jiv agents spawn <words>` (the words after "spawn"); returns the exit code.
int run_spawn_seam(std::span<const std::string> words);

}  // namespace jiv::front::door
