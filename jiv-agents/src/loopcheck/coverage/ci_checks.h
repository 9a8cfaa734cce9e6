#pragma once
// The CI verdict of a pull request's head from the checks gh reports for it,
// with the names of the failing checks and whether some check is unsettled.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::loopcheck::coverage {

/// The contexts of the review-coverage commit statuses.
inline constexpr std::string_view kCoverageContext = "jiv/review-coverage";
inline constexpr std::string_view kCoverageUnavailableContext = "jiv/review-coverage-unavailable";

struct CiConclusion {
  enum class Kind { success, failure, pending, skipped, none } kind = Kind::none;
  std::optional<std::string> detail;  ///< failure: the first failing check's name

  /// "SUCCESS", "FAILURE:" and the detail (or "FAILURE"), "PENDING", "skipped" or "none".
  std::string render() const;
  bool operator==(const CiConclusion&) const = default;
};

struct ChecksClassification {
  std::vector<std::string> failing_checks;
  CiConclusion ci;
  bool checks_unsettled = false;
};

namespace ci_checks {

/// The checks without the two contexts of the review-coverage status, so the
/// status this system posts never gates itself.
json_text::Json without_coverage_statuses(json_text::Json payload);

/// None when the payload, reduced to each check's latest run, is not an array.
std::optional<ChecksClassification> classify_checks_payload(json_text::Json payload);

}  // namespace ci_checks
}  // namespace jiv::loopcheck::coverage
