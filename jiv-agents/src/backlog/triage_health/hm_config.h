#pragma once
// The health monitor's configuration: the built-in defaults (the switch, the
// thresholds a health report is judged by, the notification and history
// settings) with the `health_monitor` member of the merged backlog settings
// deep-merged over them. Built afresh on every call, never stored.

#include <cstdint>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

using Json = json_text::Json;

/// The built-in defaults document, members in their fixed order.
Json hm_defaults();
/// The configuration seen from the current directory; never fails.
Json hm_config();
/// `overlay` merged into `base`: objects member by member (an existing member
/// keeps its place, a new one is appended), every other value replacing whole.
/// Nothing happens unless both are objects.
void deep_merge_health(Json& base, Json overlay);
/// The integer threshold `name`: an integer as it is, another number truncated
/// toward zero (saturating), anything else `fallback`.
int64_t thresh_i(const Json& config, std::string_view name, int64_t fallback);

}  // namespace jiv::backlog::triage_health
