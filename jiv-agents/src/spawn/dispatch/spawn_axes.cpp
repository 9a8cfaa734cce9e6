/*
 * Turns one role flag and the word after it into a request parameter, or into error text for a
 * missing value, a bad level or an unknown flag.
 */
#include "spawn/dispatch/spawn_axes.h"

#include "base/text/text.h"

namespace jiv::spawn_axes {

std::optional<std::string> insert_role_flag(std::string_view flag, WordIter& next, WordIter end,
                                            json_text::Json& params) {
  if (flag == "--role-level") {
    if (next == end) return std::string("--role-level needs a value");
    auto level = text::parse_decimal<uint32_t>(*next++);
    // The word is already consumed when the level is refused: for "3", `next` has moved on but
    // params is unchanged.
    if (!level || *level > 2) return std::string("--role-level takes an integer level 0-2");
    params["role_level"] = *level;
    return std::nullopt;
  }
  if (flag == "--role-scope") {
    if (next == end) return std::string("--role-scope needs a value");
    params["role_scope"] = *next++;
    return std::nullopt;
  }
  return "unknown role flag: " + std::string(flag);
}

}  // namespace jiv::spawn_axes
