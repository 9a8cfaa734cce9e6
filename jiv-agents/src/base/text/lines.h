#pragma once
// A text's lines as the Markdown and front-matter readers take them: split at
// each line feed, a carriage return before it dropped.

#include <string_view>
#include <vector>

namespace jiv::text {

/// The lines of `s`, views into it; the text after the last line feed is the
/// last line (empty when `s` ends with one), so "" is one empty line.
std::vector<std::string_view> lines_dropping_cr(std::string_view s);

}  // namespace jiv::text
