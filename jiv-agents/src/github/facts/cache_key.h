#pragma once
// The key under which the PR status cache keeps a pull request's status: a new
// head, PR state, auto-merge setting, hold verdict, merge-slot holder or review
// event for the head gives a new key, and so a new row.

#include <chrono>

#include "base/json_text/json_text.h"

namespace jiv::pr_status_facts {

/// How long the hold check may run; past it the hold word is "timeout".
inline constexpr std::chrono::seconds kHoldCheckTimeout{30};

/// {"key": "{slug}-{pr}-{12 hex}"} for a request {cwd, pr, head_sha, pr_state,
/// slug, hold_probe_word}; never fails: every fallback is part of the material.
json_text::Json status_cache_key(const json_text::Json& request,
                                 std::chrono::nanoseconds hold_timeout = kHoldCheckTimeout);

}  // namespace jiv::pr_status_facts
