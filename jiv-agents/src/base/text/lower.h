#pragma once
// Unicode lower- and upper-casing of whole texts, for the comparisons that fold case beyond
// ASCII, and the Unicode letter-or-digit class.

#include <string>
#include <string_view>

namespace jiv::text {

/// Every code point mapped to its Unicode lower case; bytes that do not decode are kept as they are.
std::string unicode_lower(std::string_view s);
/// Every code point mapped to its Unicode upper case (one code point for one); bytes that do not decode are kept.
std::string unicode_upper(std::string_view s);

/// ASCII-case-insensitive equality: equal lengths, A-Z folded to a-z, every
/// other byte compared as it is.
bool ascii_iequals(std::string_view a, std::string_view b);

/// A-Z folded to a-z; every other byte kept as it is.
std::string ascii_lower(std::string_view s);

/// True for Unicode letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

/// False for the code points a message must not show as they are: controls,
/// format characters, surrogates, private use, unassigned code points and
/// noncharacters, and every separator but the space itself.
bool is_printable(char32_t cp);

}  // namespace jiv::text
