#pragma once
// The planned ends of ship sessions that never stamped their own: the node's
// pull request says when the work ended (its merge commit, or its closing).

#include <vector>

#include "base/json_text/json_text.h"
#include "graph/api/typed_api.h"

namespace jiv::phase_close {

/// One planned end per node with an open ship session whose pull request
/// merged (the merge commit's committer time on origin/main, "merge-commit")
/// or closed (the pull request's closed_at, "pr-closed"). A node that cannot
/// be settled gives no plan; nothing fails.
std::vector<backlog::api::PhaseEndItem> ship_backfill_plan(const std::vector<json_text::Json>& rows);

/// "owner/name" of a GitHub remote URL, only when both parts are letters,
/// digits, "-", "_" and "." (they go into an argument vector, never a shell).
std::optional<std::string> github_repo(std::string_view remote_url);

}  // namespace jiv::phase_close
