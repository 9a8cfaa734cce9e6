#pragma once
// The bodies the goal thread runs once attached: one lead action, or one raw
// provider command.

#include <string_view>

#include "loops/lead_goal/lead_goal.h"

namespace jiv::codex_thread {
struct CodexThread;
}

namespace jiv::lead_goal {

Result<Json, std::string> apply_action(codex_thread::CodexThread& t, const GoalAction& action);
Result<Json, std::string> provider_action(codex_thread::CodexThread& t, std::string_view session_id,
                                          std::string_view method, std::string_view text, std::string_view scope);

}  // namespace jiv::lead_goal
