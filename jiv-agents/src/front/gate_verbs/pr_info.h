#pragma once
// `jiv do pr info [N]`: the facts of one pull request (the current branch's
// without N) as the merge door and the session verbs read them, from GitHub's
// own view of it: `pr`, `url`, `head_sha`, `head_ref`, `base_ref`, `state`,
// `body` and `auto_merge` (null unless GitHub's auto-merge is armed).

#include <span>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::front::gate_verbs::pr_info {

/// The answer built from `gh pr view --json` output, or why it carries no PR.
Result<json_text::Json, std::string> facts_of(std::string_view view);

/// The verb: `tail` holds the words after "info". 0 answered, 1 the PR could
/// not be read, 2 usage.
int run(std::span<const std::string> tail);

}  // namespace jiv::front::gate_verbs::pr_info
