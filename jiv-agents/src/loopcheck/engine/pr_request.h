#pragma once
// The PR read's inputs as the stop hook and the review-coverage verb both build
// them from the review settings, so that the same fixtures give the same row.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "loopcheck/coverage/nudge.h"
#include "loopcheck/coverage/posture.h"
#include "loopcheck/coverage/pr_facts.h"
#include "loopcheck/engine/review_inputs.h"

namespace jiv::loopcheck::pr_request {

coverage::posture::ReviewSettings posture_settings(const settings::Settings& s);
std::vector<coverage::NudgeSetting> nudge_settings(const settings::Settings& s);

struct Setup {
  std::string gh, git;
  std::filesystem::path cwd;
  std::string head;
  std::vector<std::string> attesting_reviewers;  ///< the local reviewers as the self-review floor left them
  bool coverage_only = false;
};

/// `review.max_rounds`, 2 when unset, at least 1.
std::int64_t round_budget(const settings::Settings& s);
/// `review.carry_interdiff_lines`, 100 when unset or negative.
std::int64_t freshness_limit(const settings::Settings& s);

coverage::PrFactsRequest build(const review_inputs::ReviewInputs& in, const Setup& setup);

}  // namespace jiv::loopcheck::pr_request
