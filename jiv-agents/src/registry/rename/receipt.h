#pragma once
// The line the rename verb prints for the daemon's successful answer.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::rename {

/// "renamed {old} -> {new}", with "; team {from} -> {to}" when the team followed.
std::string receipt(std::string_view typed_name, const json_text::Json& answer);

}  // namespace jiv::rename
