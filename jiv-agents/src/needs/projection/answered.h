#pragma once
// What the operator answered in the last few minutes, so that an answer is
// seen to land and, once the daemon has passed it on, how it was delivered.

#include <cstdint>
#include <string_view>
#include <vector>

#include "needs/attention/attention.h"

namespace jiv::attention {

/// How long an answer stays recent after its own stamp or its delivery's.
inline constexpr std::int64_t kAnsweredWindowSecs = 900;

/// The recent answers of the question journals' text (oldest row first), each
/// joined with its question and its newest delivery, newest first. `now` is in
/// whole Unix seconds. Never fails.
std::vector<Answered> answered(std::string_view journal_text, std::int64_t now);

}  // namespace jiv::attention
