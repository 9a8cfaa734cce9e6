#pragma once
// How much of a lead's session the machine drives: user turns counted by who
// wrote them, and the tokens its subagents report, over the session and since
// the previous beat.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::wake_meter {

/// {"machine", "user", "ratio", "over", "tokens_since", "tokens_session"} of a
/// transcript; `since` in epoch seconds. Never fails.
json_text::Json wake_meter_text(std::string_view harness, std::string_view transcript, std::optional<double> since);

/// The (task id, subagent tokens) pairs of the task notifications in a turn.
std::vector<std::pair<std::string, std::uint64_t>> parse_task_tokens(std::string_view text);

/// The text between the first `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close);

}  // namespace jiv::wake_meter
