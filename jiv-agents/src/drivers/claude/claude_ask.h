#pragma once
// Text forms shared with the Claude harness driver.

#include <string>
#include <string_view>

namespace jiv::claude_ask {

/// The text as a Python string literal: single quotes, or double quotes when the text
/// holds a single quote and no double quote; \\ \t \n \r escaped, other controls \xHH.
std::string py_repr(std::string_view text);

/// The name of a project's directory in the Claude projects directory: the path
/// with every "/" and "." replaced by "-" (invalid UTF-8 made lossy).
std::string claude_cwd_slug(std::string_view path);

}  // namespace jiv::claude_ask
