#pragma once
// The PR status door: one operation word and one JSON request about one pull
// request, answered as stdout, stderr and an exit code.

#include <string_view>

#include "base/json_text/json_text.h"
#include "pr_status/door/door.h"

namespace jiv::pr_status::cache {

/// "status-read", "status-wait", "status-rerun", "status-logs" or "status-ci";
/// any other word exits 2 with "unknown status door op {}".
DoorOutput run_door(std::string_view op, const json_text::Json& request);

}  // namespace jiv::pr_status::cache
