#pragma once
// How often an agent's recent tool calls came back refused or failed: each tool
// result sorted into named refusal buckets, and the share of a transcript's
// trailing calls that fell into any.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::refusal_rate {

/// The buckets whose pattern matches within the first 4000 characters of `text`,
/// in table order.
std::vector<std::string_view> buckets_of(std::string_view text);

/// The refusal rate of the last `window` tool calls of a transcript (Codex rows
/// for the harness "codex", Claude rows for any other): {rate, rate_full,
/// refused, total, window, load_discounted}. While `load_discounted`, a call whose
/// only buckets are gate refusals or time-outs is not counted as refused. Never
/// fails; unreadable lines are skipped.
json_text::Json rate_from_text(std::string_view harness, std::string_view transcript, std::size_t window,
                               bool load_discounted);

}  // namespace jiv::refusal_rate
