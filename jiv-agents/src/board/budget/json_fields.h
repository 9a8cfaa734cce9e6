#pragma once
// The JSON field readers every board part shares over store and command rows.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::org_board {

/// The string at `key` of an object, or nothing.
std::optional<std::string> s_str(const json_text::Json& object, const char* key);
/// A signed integer from a number or a strict decimal string; 0 for anything
/// else, a fraction, or a value outside the signed 64-bit range.
std::int64_t as_int(const json_text::Json& value);

}  // namespace jiv::org_board
