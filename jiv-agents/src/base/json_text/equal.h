#pragma once
// Equality of two JSON values as a reader of stored documents means it: the
// number kinds apart, member order not.

#include "base/json_text/json_text.h"

namespace jiv::json_text {

/// JSON equality with integers (signed or unsigned, by value) and floats kept
/// apart, so 1 and 1.0 differ, and object member order ignored.
bool json_equal(const Json& a, const Json& b);

}  // namespace jiv::json_text
