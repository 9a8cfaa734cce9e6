#pragma once
// The facts of a pull request as one fire sees them: its state, number and
// head, its CI verdict and its review coverage. A PR that is missing or merged
// is read in full; the checks and review reads of an open or closed PR are not
// built yet, and such a PR is answered with a read failure that says so, so no
// caller acts on facts that were never read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck::pr_read {

enum class PrState { open, merged, closed, other };

/// "OPEN", "MERGED", "CLOSED", or "none" for any other state.
std::string_view state_text(PrState s);

/// The CI verdict of the head.
struct CiConclusion {
  enum class Kind { success, failure, pending, skipped, none } kind = Kind::none;
  std::optional<std::string> detail;  ///< failure: the first failing check's name

  /// "SUCCESS", "FAILURE", "FAILURE:" and the detail, "PENDING", "skipped" or "none".
  std::string render() const;
  bool operator==(const CiConclusion&) const = default;
};

/// One reviewer's verdict at the PR head.
struct ReviewerVerdict {
  enum class Producer { local_attestation, github_app } producer = Producer::github_app;
  std::string name;
  enum class Verdict { reviewed, stale, refused, errored, absent } verdict = Verdict::absent;
};

/// The review coverage of the head: "unknown" when the flag is set, else
/// "covered" when some reviewer covers it, else "uncovered".
struct CoverageReport {
  bool unknown = false;
  std::uint64_t covered_count = 0;
  std::vector<ReviewerVerdict> verdicts;
};

/// How the PR's commits are tiled into review rounds.
struct RangeTiling {
  std::uint64_t rounds_used = 0, rounds_max = 0;
  bool tiled = false, rounds_exhausted = false, blocker = false;
};

/// What run_done and the PR gates read of a PR.
struct PrInfo {
  std::optional<std::uint64_t> merge_slot_holder;
  CoverageReport coverage;
  std::string head_oid;
  std::vector<std::string> failing_checks;
  std::string mergeable = "UNKNOWN";
  std::string latest_review_activity;
  std::vector<std::string> bots_without_verdict;
  std::vector<std::pair<std::string, std::string>> stale_bots;
  std::uint64_t malformed_attestations = 0;
  RangeTiling range_tiling;
  CiConclusion ci;
  std::int64_t number = 0;
  bool checks_unsettled = false, behind = false, review_gate_clear = false, unreviewed_coverage_only = false;
  PrState state = PrState::other;
};

/// The inputs of one PR read.
struct PrFactsRequest {
  std::string gh_program, git_program;
  std::filesystem::path gh_cwd;
  bool skip_checks_without_ci = false, coverage_only = false, bot_reviews_wanted = false;
  std::vector<std::string> required_bots, optional_bots, finding_bots, attesting_reviewers;
  std::string head_sha;
  std::filesystem::path project_journal, global_journal;
  std::string repo_identity;
  std::optional<std::string> author_session, pr_selector;
  std::optional<nlohmann::json> pr_view;
  bool human_approvals_counted = false;
  std::int64_t round_budget = 2, freshness_limit = 100;
  std::vector<std::string> local_peers;
};

/// The PR's facts, or the failure of the read that mattered.
Result<PrInfo, bounded_run::GhReadError> read_pr_info(const PrFactsRequest& req);

}  // namespace jiv::loopcheck::pr_read
