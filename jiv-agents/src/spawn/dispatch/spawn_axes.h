#pragma once
// The role flags of a spawn request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::spawn_axes {

using WordIter = std::vector<std::string>::const_iterator;

/// Reads the value of --role-level (0-2) or --role-scope at `next` into params; the error text otherwise.
/// `next` moves past the value it took.
std::optional<std::string> insert_role_flag(std::string_view flag, WordIter& next, WordIter end,
                                            json_text::Json& params);

}  // namespace jiv::spawn_axes
