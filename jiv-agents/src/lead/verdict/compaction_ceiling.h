#pragma once
// How many compactions a lead of a harness may carry before its successor's
// hand-off doc must be kept fresh, as the project configuration sets it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::lead_verdict_inputs {

/// `lead.handoff.{harness}.compaction_ceiling`, else `lead.compaction_ceiling`,
/// seen from `cwd`; else 12 for "codex" and 3 for any other harness. A value
/// that is not a non-negative integer fails with the key it was read under.
Result<std::uint64_t, std::string> compaction_ceiling_for(const std::filesystem::path& cwd, std::string_view harness);

}  // namespace jiv::lead_verdict_inputs
