#pragma once
// The lead history readers the lead evaluation stands on: the check-in rows of
// several journals, and a holder session's transcript. Until the lead history
// lands the scan answers no rows, so no lead session is due for its evaluation.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::lead_history {

/// The `lead_checkin` rows of `journals` (of `scope` when given), in time
/// order, as {"events": [...]}: today an empty `events` array.
Result<nlohmann::json, std::string> scan_scopes(const std::vector<std::filesystem::path>& journals,
                                                const std::optional<std::string>& scope);

/// The transcript of `session` under `harness`: for "claude" the session's file
/// in the Claude projects directory; for "codex" the first file (by path) of the
/// Codex home's `sessions` tree whose name begins "rollout-" and holds the id.
/// None for an empty id, another harness, or nothing found.
std::optional<std::filesystem::path> hygiene_transcript_for_holder(const std::string& harness,
                                                                   const std::string& session);

}  // namespace jiv::lead_history
