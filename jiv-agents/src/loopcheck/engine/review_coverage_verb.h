#pragma once
// The review-coverage verb: the review coverage of one PR head, computed by the
// same resolver and reader as the stop hook and journaled as its row, so any
// session that can open a PR can also satisfy the gate that guards it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "loopcheck/reads/gh_read.h"

namespace jiv::loopcheck::review_coverage_verb {

/// The exit code and the one compact JSON document to print.
std::pair<int, std::string> decide_review_coverage(std::vector<std::string> args);

/// Prints the document (and an error line on stderr); returns the exit code.
int run_review_coverage(const std::vector<std::string>& args);

struct QuotaRead {
  bool secondary = false;
  std::optional<gh_read::GraphqlQuota> quota;  ///< passed on only for a GraphQL read that was not a secondary refusal
};
QuotaRead exit4_quota(const std::string& gh, const std::filesystem::path& dir, const std::string& label,
                      const std::string& detail);
void insert_quota_diagnostic(json_text::Json& doc, const std::optional<gh_read::GraphqlQuota>& quota);

}  // namespace jiv::loopcheck::review_coverage_verb
