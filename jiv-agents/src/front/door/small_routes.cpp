/*
 * Checks an agent label byte by byte against a fixed ASCII set, after testing its length and first
 * character.
 */
#include "front/door/small_routes.h"

namespace jiv::front::door {

namespace registry_label {

bool valid_agent_label(const std::string& label) {
  if (label.empty() || label.size() > 64 || label[0] == '\'') return false;
  for (char c : label) {
    // Explicit ranges keep the result independent of the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '\'';
    if (!ok) return false;
  }
  return true;
}

}  // namespace registry_label
}  // namespace jiv::front::door
