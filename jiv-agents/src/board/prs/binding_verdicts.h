#pragma once
// Which backlog node each open pull request of a repository binds to, through
// its branch name, the nodes' references or a closure line in its body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::org_board::prs {

struct PrVerdict {
  std::int64_t pr_number = 0;
  /// "bound", "missing", "ambiguous" or "untracked".
  std::string verdict;
  std::optional<std::string> node_id;
  std::optional<std::string> pr_url;
  std::optional<std::string> detail;
  /// "branch", "backref", "trailer", "sibling"; empty for "untracked".
  std::string evidence;
};

/// One verdict per open PR row (`number`, `headRefName`, `isCrossRepository`,
/// `url`, `body`) against the node rows. The binding rules are not built into
/// this system yet: it answers no verdicts, so no PR is bound wrongly.
std::vector<PrVerdict> pr_binding_verdicts(const std::vector<json_text::Json>& open_rows,
                                           const std::vector<json_text::Json>& nodes);

}  // namespace jiv::org_board::prs
