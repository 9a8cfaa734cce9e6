/*
 * Scans the words once from the left, and the first flag or cut word decides.
 */
#include "base/version/json_output.h"

namespace jiv::json_output {

bool requested(std::span<const std::string> rest) {
  for (const auto& w : rest) {
    if (w == "--" || w == "--argv") return false;
    if (w == "-J" || w == "--json") return true;
  }
  return false;
}

}  // namespace jiv::json_output
