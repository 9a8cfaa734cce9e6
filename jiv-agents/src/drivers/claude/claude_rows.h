#pragma once
// Claude-shaped transcript rows: the JSONL form that other harnesses' transcripts
// are rewritten into, so that one set of readers serves every harness.

#include <cstdint>
#include <string_view>

namespace jiv::claude_rows {

/// The "tool_use" items of the rows' "message"."content" arrays, counted.
std::uint64_t tool_uses(std::string_view rows);

}  // namespace jiv::claude_rows
