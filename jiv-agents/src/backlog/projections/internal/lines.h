#pragma once
// The small text steps the projection files share.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.h"

namespace jiv::backlog::projections::internal {

/// One "Warning: " line on standard error.
inline void warn(const std::string& line) { std::fprintf(stderr, "Warning: %s\n", line.c_str()); }

/// The text without white space at either end, as Python's strip() sees it.
inline std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

/// "-h" or "--help" anywhere among a verb's words: it answers with its usage
/// before any other word is looked at.
inline bool help_asked(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

}  // namespace jiv::backlog::projections::internal
