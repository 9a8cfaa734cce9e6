#pragma once
// Claude-shaped transcript rows: the JSONL form that other harnesses' transcripts
// are rewritten into, so that one set of readers serves every harness.

#include <cstdint>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::claude_rows {

/// The "tool_use" items of the rows' "message"."content" arrays, counted.
std::uint64_t tool_uses(std::string_view rows);

/// The same for one row already parsed.
std::uint64_t row_tool_uses(const json_text::Json& row);

}  // namespace jiv::claude_rows
