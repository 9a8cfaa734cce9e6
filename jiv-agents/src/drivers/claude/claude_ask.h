#pragma once
// Text forms shared with the Claude harness driver.

#include <string>
#include <string_view>

namespace jiv::claude_ask {

/// The text as a Python string literal: single quotes, or double quotes when the text
/// holds a single quote and no double quote; \\ \t \n \r escaped, other controls \xHH.
std::string py_repr(std::string_view text);

}  // namespace jiv::claude_ask
