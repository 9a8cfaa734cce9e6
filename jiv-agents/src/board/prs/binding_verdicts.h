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

/// The comparable form of a PR URL: trimmed, cut at the first "?" or "#",
/// trailing "/" removed, lower-cased.
std::string normalized_pr_url(std::string_view url);

/// The binding keys of PR `number` on branch `head`. Without a URL no
/// back-pointer is read (nor with one whose normalized form is empty); without a
/// body no trailer is read. A branch id the body's Retarget line hands away is
/// no branch candidate. URLs compare by `normalized_pr_url`. Never fails.
PrBinding pr_binding_keys(std::int64_t number, std::string_view head, const std::optional<std::string>& url,
                          const std::optional<std::string>& body, const std::vector<json_text::Json>& nodes);

struct PrVerdict {
  std::int64_t pr_number = 0;
  /// "bound", "missing", "ambiguous" or "untracked".
  std::string verdict;
  /// The one node the PR resolved to: bound, missing, and ambiguous via sibling.
  std::optional<std::string> node_id;
  /// The PR's `url`, unchanged.
  std::optional<std::string> pr_url;
  /// Why; absent for "bound".
  std::optional<std::string> detail;
  /// "branch", "backref", "trailer", "sibling"; empty for "untracked".
  std::string evidence;
  std::string head_ref{};
  /// The competing nodes of an ambiguity by branch, backref or trailer.
  std::vector<std::string> candidates{};
  /// For "untracked" only: the fixed summary of the three evidences missing.
  std::optional<std::string> unbound_note{};
};

/// One verdict per row of `open_rows` that takes part (an integer `number`, a
/// non-empty string `headRefName`, `isCrossRepository` not true), in row order,
/// judged against the node rows. Two or more open PRs claiming one node (by
/// their only branch id, or by their only trailer id when nothing else binds
/// them) make each other "ambiguous".
std::vector<PrVerdict> pr_binding_verdicts(const std::vector<json_text::Json>& open_rows,
                                           const std::vector<json_text::Json>& nodes);

/// The board's use of the verdicts: each bound node's row with the PR's
/// `pr_number` and `pr_url` (null without a URL) set, and one note per missing,
/// untracked, and backref or trailer ambiguous PR, in verdict order.
struct PrBindingRows {
  std::vector<json_text::Json> rows;
  std::vector<std::string> notes;
};
PrBindingRows classify_pr_bindings(const std::vector<json_text::Json>& open_rows,
                                   const std::vector<json_text::Json>& nodes);

/// The refusal of a PR whose body's Retarget line hands it from one node to
/// another while the graph binding has not followed (`from` still carries the
/// PR, or `to` does not yet); nothing when there is no hand-over or it holds.
std::optional<std::string> retarget_binding_refusal(const PrBinding& keys, std::string_view body, std::int64_t number,
                                                    std::string_view url);

}  // namespace jiv::org_board::prs
