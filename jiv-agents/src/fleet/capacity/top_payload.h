#pragma once
// The fleet's top view as one document: the workers it lists with their
// status ages, and the subagents with their verdicts.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::agents_top {

/// The failure text every payload answers until the top view is built.
inline constexpr const char* kTopNotBuilt = "the fleet's top view is not built into this jiv-agents yet";

/// The top payload (`predicate`, `workers`, `subagents` and more), with the
/// subagent section and the pane statistics as asked, or the failure text.
Result<json_text::Json, std::string> payload(bool include_subagents, bool include_pane_stats);

}  // namespace jiv::agents_top
