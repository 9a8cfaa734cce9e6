#pragma once
// Whether a verb's caller asked for machine output.

#include <span>
#include <string>

namespace jiv::json_output {

/// True when "-J" or "--json" stands among the words before the first "--" or "--argv".
bool requested(std::span<const std::string> rest);

}  // namespace jiv::json_output
