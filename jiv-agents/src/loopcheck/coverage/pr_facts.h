#pragma once
// What GitHub and the local review journals say about the pull request of a
// checkout right now, in one bounded pass: its view, CI checks, reviews and
// comments, inline findings, review-bot nudges, the coverage of its head and
// the review posture it owes. The review_coverage event is emitted on the way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "loopcheck/coverage/attestation_journal.h"
#include "loopcheck/coverage/ci_checks.h"
#include "loopcheck/coverage/coverage_classify.h"
#include "loopcheck/coverage/findings.h"
#include "loopcheck/coverage/nudge.h"
#include "loopcheck/coverage/posture.h"
#include "loopcheck/coverage/range_tiling.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck::coverage {

enum class PrState { open, merged, closed, other };

/// "OPEN", "MERGED", "CLOSED", or "none" for any other state.
std::string_view state_text(PrState s);

/// Where the reader's events go: the fire's journal writer.
struct EventSink {
  /// To the project journal and the global one.
  std::function<void(std::string_view type, const json_text::Json& data)> both;
  /// To the project journal only.
  std::function<void(std::string_view type, const json_text::Json& data)> project;
};

struct PrFactsRequest {
  std::string gh_program, git_program;
  std::filesystem::path gh_cwd;
  bool skip_checks_without_ci = false, coverage_only = false;
  std::vector<std::string> required_bots, optional_bots;
  bool bot_reviews_wanted = false;
  std::vector<std::string> finding_bots, attesting_reviewers;
  std::vector<NudgeConfig> nudge_configs;
  std::string head_sha;
  std::filesystem::path project_journal, global_journal;
  std::string repo_identity;
  std::optional<std::string> author_session, pr_selector;
  std::optional<nlohmann::json> pr_view;
  bool human_approvals_counted = false;
  std::int64_t round_budget = 2, freshness_limit = 100;
  std::optional<posture::PostureConfig> posture;
  std::vector<std::string> local_peers;
  EventSink events;
};

struct PrInfo {
  std::optional<std::uint64_t> merge_slot_holder;
  CoverageReport coverage;
  std::string head_oid;
  std::vector<std::string> failing_checks;
  std::string mergeable = "UNKNOWN";
  std::string latest_review_activity;
  std::vector<std::string> bots_without_verdict;
  std::vector<BotNudge> nudges;
  std::vector<std::pair<std::string, std::string>> stale_bots;
  std::vector<findings::Finding> unaddressed_findings;
  std::vector<UnattestedReviewer> unattested_reviewers;
  std::uint64_t malformed_attestations = 0;
  RangeTiling range_tiling;
  bool tiling_blocker = false;  ///< some disposition blocker of the head is hard
  std::optional<posture::PostureVerdict> posture_verdict;
  CiConclusion ci;
  std::int64_t number = 0;
  bool checks_unsettled = false, behind = false, review_gate_clear = false, unreviewed_coverage_only = false;
  PrState state = PrState::other;
  std::string head_ref_name, base_ref_name;
  std::optional<std::string> pr_author;
};

/// The PR's facts, or the failure of the read that mattered; a failure emits nothing.
Result<PrInfo, bounded_run::GhReadError> read_pr_info(const PrFactsRequest& req);

/// Whether a required reviewer's refusal is all that stands before the review gate.
bool awaiting_review_only(const PrInfo& info);

/// The project journal's review events, then the global journal's attestations of
/// `repo` the project journal lacks.
std::string review_journal_text(const std::filesystem::path& project, const std::filesystem::path& global,
                                std::string_view repo);

/// The same for one head and branch, asking the stores only for the
/// attestations that can matter to them: every reader of a ReviewJournal of
/// `branch` and `head` finds in it what it finds in the whole text. Falls back
/// to the whole text where a store cannot answer.
std::string review_journal_text(const std::filesystem::path& project, const std::filesystem::path& global,
                                std::string_view repo, std::string_view head, std::string_view branch);

/// The author session the journal's last review coverage of PR `pr` recorded.
std::optional<std::string> carry_author_session_forward(std::string_view journal, std::int64_t pr);

}  // namespace jiv::loopcheck::coverage
