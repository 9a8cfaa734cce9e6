#pragma once
// Unicode lower-casing of whole texts, for the comparisons that fold case beyond ASCII.

#include <string>
#include <string_view>

namespace jiv::text {

/// Every code point mapped to its Unicode lower case; bytes that do not decode are kept as they are.
std::string unicode_lower(std::string_view s);

}  // namespace jiv::text
