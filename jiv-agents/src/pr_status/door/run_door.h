#pragma once
// The PR status door: one operation word and one JSON request about one pull
// request, answered as stdout, stderr and an exit code.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/outcome.h"
#include "pr_status/door/door.h"

namespace jiv::pr_status::cache {

/// "status-read", "status-wait", "status-rerun", "status-logs" or "status-ci";
/// any other word exits 2 with "unknown status door op {}".
DoorOutput run_door(std::string_view op, const json_text::Json& request);

/// The checks of PR `pr` as a merge decision reads them: the "status-read"
/// answer of the checkout `cwd`, only its text read (an unreadable one is the
/// verdict "unknown").
authorized_merge::ChecksRead status_checks(const std::filesystem::path& cwd, std::uint64_t pr);

}  // namespace jiv::pr_status::cache
