#pragma once
// Whether a text is one JSON value, answered without building it: the answer
// `parse` gives (strict decoding: UTF-8 only, surrogate escapes only in pairs,
// finite numbers, at most kMaxDepth levels), at the speed of one pass over the
// bytes. For readers that must tell a broken line from a good one among many
// lines they would otherwise not read.

#include <string_view>

namespace jiv::json_text {

bool is_valid(std::string_view text);

}  // namespace jiv::json_text
