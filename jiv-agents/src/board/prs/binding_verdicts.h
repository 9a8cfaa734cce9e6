#pragma once
// Which backlog node each open pull request of a repository binds to, through
// its branch name, the nodes' references or a closure line in its body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::org_board::prs {

/// The node ids one pull request's evidence names, each list of its own kind.
struct PrBinding {
  /// Ids the head branch names that exist among the node rows.
  std::vector<std::string> branch_ids;
  /// Ids of the node rows recording this PR by number and normalised URL, sorted.
  std::vector<std::string> backref_ids;
  /// Ids the body's closure line names that exist among the node rows.
  std::vector<std::string> trailer_ids;
};

/// The binding keys of PR `number` on branch `head`. Without a URL no
/// back-pointer is read; without a body no trailer is read. URLs compare after
/// trimming, cutting at the first "?" or "#", dropping trailing "/" and
/// lower-casing. Never fails.
PrBinding pr_binding_keys(std::int64_t number, std::string_view head, const std::optional<std::string>& url,
                          const std::optional<std::string>& body, const std::vector<json_text::Json>& nodes);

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

/// One verdict per row of `open_rows` that takes part (an integer `number`, a
/// non-empty string `headRefName`, `isCrossRepository` not true), in row order,
/// judged against the node rows. Two or more open PRs claiming one node (by
/// their only branch id, or by their only trailer id when nothing else binds
/// them) make each other "ambiguous".
std::vector<PrVerdict> pr_binding_verdicts(const std::vector<json_text::Json>& open_rows,
                                           const std::vector<json_text::Json>& nodes);

}  // namespace jiv::org_board::prs
