#pragma once
// The review-coverage verdict of a PR head published as a commit status, with
// an instrument status saying whether the coverage read itself was healthy. A
// "coverage-override" label, then an operator waiver law, let an uncovered head
// go green.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/coverage/ci_checks.h"
#include "loopcheck/coverage/coverage_classify.h"

namespace jiv::loopcheck::coverage_status {

inline constexpr std::string_view kContext = coverage::kCoverageContext;
inline constexpr std::string_view kUnavailableContext = coverage::kCoverageUnavailableContext;

struct PublishRequest {
  std::string gh, jiv;
  std::filesystem::path cwd;
  std::string repo;
  std::int64_t pr = 0;
  std::string pr_head;     ///< the PR's head commit, where the statuses go
  std::string event_head;  ///< the head the computed coverage describes
  coverage::CoverageReport report;
  std::size_t required_bots = 0;
  bool optional_apps_set = false;
  std::vector<std::string> reviewers;
  bool rounds_exhausted = false;
  /// The pause between override-label reads.
  std::function<void(std::chrono::seconds)> pause;
};

/// Posts the verdict and the instrument status; every refusal or failure is a
/// line on stderr.
void publish_coverage_status(const PublishRequest& req);

/// One status on `head`; a failed post is a line on stderr.
void post_coverage_status(const std::string& gh, const std::filesystem::path& cwd, std::string_view head,
                          std::string_view context, std::string_view state, std::string_view description);

/// The description of the head's current coverage status; none when unreadable.
std::optional<std::string> current_coverage_description(const std::string& gh, const std::filesystem::path& cwd,
                                                        std::string_view head);

/// Trimmed lossy stdout of a read that ran and exited 0.
std::optional<std::string> bounded_success_text(const Result<bounded_run::BoundedOutput, bounded_run::GhReadError>& r);

/// The instrument row (state, description).
std::pair<std::string, std::string> coverage_instrument_status(bool unavailable, std::string_view head);
std::string uncovered_status_description(std::string_view head, std::int64_t pr);
std::string coverage_unavailable_description(std::string_view head);

/// The operator rows of a law read's `decisions`; none when the text is not
/// JSON or has no such array.
std::optional<std::vector<nlohmann::json>> operator_law_rows(std::string_view text);

enum class LawStatus { waived, not_waived, unknown };
LawStatus current_law_status(const std::string& jiv, const std::filesystem::path& cwd, const std::string& subject);

struct Waiver {
  std::optional<std::string> text;
  bool unknown = false;
};
Waiver operator_waiver(const std::string& jiv, const std::filesystem::path& cwd, std::string_view repo,
                       std::int64_t pr, std::string_view head);

}  // namespace jiv::loopcheck::coverage_status
