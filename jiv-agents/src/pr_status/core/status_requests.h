#pragma once
// The requests a status read builds for the facts it asks (merge blocker,
// branch history, merge preview), the checks it makes on their answers, and
// when rerun recovery may be carried over or the incident feed is worth reading.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::requests {

/// A check entry's `conclusion`, else its `state`, upper-cased; empty when neither is text.
std::string state_word(const json_text::Json& entry);

/// The "status-merge-blocker" request of an open PR's view.
json_text::Json merge_blocker_request(const std::string& cwd, std::uint64_t pr, const json_text::Json& view);
/// The parsed merge blocker answer, or the unknown-blocker object naming the parser's message.
json_text::Json merge_blocker_fact(const std::string& answer);

/// Whether a red open PR's latest checks hold a cancelled or timed-out one.
bool wants_branch_history(const std::string& verdict, bool terminal, const json_text::Json& latest);
/// The "status-branch-history" request.
json_text::Json branch_history_request(const std::string& cwd, const json_text::Json& view,
                                       const json_text::Json& checks, const json_text::Json& prior);
/// The answer when it parses and carries a non-empty `line`; null otherwise.
json_text::Json accepted_branch_history(const std::string& answer);

/// The prior payload's rerun recovery when the verdict, head and check total are unchanged.
std::optional<json_text::Json> carried_rerun(const json_text::Json& prior, const std::string& head,
                                             const json_text::Json& counts);

/// What the merge preview request is built from; null members are pieces not read.
struct PreviewInputs {
  std::string cwd;
  std::uint64_t pr = 0;
  std::string verdict;
  json_text::Json counts;
  std::optional<json_text::Json> rerun;  ///< the rerun recovery, when one was made
  json_text::Json optional_reviews, merge_blocker, view, review_activity;
  std::string head;
  bool terminal = false;
  /// Held with its reason, clear (nullopt inside), or unreadable/not asked (outer nullopt).
  std::optional<std::optional<std::string>> hold_reason;
};
/// The merge preview request, its conditional keys only under their conditions.
json_text::Json preview_request(const PreviewInputs& in);
/// A receipt without a list of blockers gets the one "merge_decision_unknown" blocker.
void repair_receipt(json_text::Json& receipt);

/// Whether cancelled checks are the only blemish of the settled latest checks.
bool incident_wanted(const json_text::Json& latest);

}  // namespace jiv::pr_status::requests
