#pragma once
// `jiv-agents hook <verb> [words...]`: the harnesses' hook wiring runs this on
// every tool call, prompt and stop, so it stays a fast verb with no runtime.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::hook {

/// Runs the handler of `words[0]` with the words after it; 2 for an unknown or missing verb.
int dispatch(const std::vector<std::string>& words);

/// The unknown-verb line: "Some(\"verb\")" or "None" in its placeholder.
std::string unknown_verb_message(const std::optional<std::string_view>& verb);

}  // namespace jiv::hook
