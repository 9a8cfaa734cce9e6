#pragma once
// Whether the head of a branch is covered by review: one verdict per reviewer
// that left evidence, from the pull request's reviews and comments and from the
// local review journal, each weighed against the head. Its two renderings are
// the data of the review_coverage event and the one-line receipt of a block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "loopcheck/coverage/bot_verdict.h"
#include "loopcheck/coverage/reviewer_verdict.h"

namespace jiv::loopcheck::coverage {

struct RangeTiling;
class ReviewJournal;

struct CoverageReport {
  bool unknown = false;
  std::uint64_t reviewed_count = 0;
  std::vector<ReviewerVerdict> verdicts;
  bool human_approvals_counted = false;
};

struct CoverageInputs {
  const nlohmann::json* reviews = nullptr;   ///< the PR's review objects; none reads as empty
  const nlohmann::json* comments = nullptr;  ///< the PR's comment objects; none reads as empty
  std::string_view journal_text;
  const ReviewJournal* journal = nullptr;  ///< the text already read for this branch and head
  std::vector<std::string> bots;
  bool reviews_read = false;
  std::optional<std::string> author_session;
  FreshnessFn freshness_of;
  std::string_view branch, head_sha;
  const RangeTiling* tiling = nullptr;
  std::optional<std::string> pr_author;
  bool human_approvals_counted = false;
};

CoverageReport classify_coverage_tiled(const CoverageInputs& in);

/// Whether a verdict counts as review coverage under the report's approval rule.
bool verdict_counts(const ReviewerVerdict& v, bool human_approvals_counted);

/// The data of a review_coverage event.
json_text::Json coverage_event_data_full(std::int64_t pr, const CoverageReport& report, std::string_view head_sha,
                                         std::string_view repo, const std::optional<std::string>& author_session,
                                         const RangeTiling* tiling, const posture::PostureVerdict* posture);

struct ReceiptRounds {
  bool exhausted = false;
  std::int64_t used = 0, max = 0;
};
std::string coverage_receipt_line(const CoverageReport& report, const std::optional<std::string>& hint,
                                  const ReceiptRounds& rounds);

}  // namespace jiv::loopcheck::coverage
