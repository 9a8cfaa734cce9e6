#pragma once
// The receipt every merge hold answer is: `outcome`, `exit_code` and `detail`
// first, in that order, then what the operation adds.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::merge_hold {

/// {"outcome", "exit_code", "detail"} as an ordered object.
json_text::Json receipt(std::string_view outcome, int exit_code, std::string_view detail);

}  // namespace jiv::merge_hold
