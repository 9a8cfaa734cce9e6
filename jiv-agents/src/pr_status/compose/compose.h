#pragma once
// The PR status payload of one pull request, composed from the pieces the
// status read gathered: a pure function of its inputs, with the verdict's exit
// code and the notes in the order a reader needs them.

#include <string>

#include "base/json_text/json_text.h"
#include "pr_status/compose/notes.h"

namespace jiv::pr_status::compose {

/// What the status read gathered; null stands for a piece not gathered.
struct ComposeInputs {
  std::string pr;  ///< the PR number as decimal text
  json_text::Json view, rerun_recovery, branch_history, optional_reviews, review_coverage, dispatch_hold,
      review_activity, merge_decision, github_merge_state, merge_authority, merge_execution, failures,
      platform_incident;
};

/// The `review_coverage` placeholder of a merged or closed PR.
json_text::Json terminal_coverage();
/// The `review_activity` placeholder of a merged or closed PR.
json_text::Json terminal_activity();
/// The payload, the verdict's exit code and the notes, the verdict line first.
ComposedStatus compose_payload(const ComposeInputs& in);

}  // namespace jiv::pr_status::compose
