#pragma once
// Text forms shared with the Claude harness driver.

#include <string>
#include <string_view>

#include "drivers/claude/launch_text.h"

namespace jiv::claude_ask {

/// The name of a project's directory in the Claude projects directory: the path
/// with every "/" and "." replaced by "-" (invalid UTF-8 made lossy).
std::string claude_cwd_slug(std::string_view path);

}  // namespace jiv::claude_ask
