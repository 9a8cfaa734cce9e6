#pragma once
// Whether an open PR is in a state a watcher can wait out (CI still running, a
// review still to come, another PR holding the merge slot), and the texts that
// tell a session how to arm that watcher.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::loopcheck::async_wait {

/// The CI conclusion of a PR's head.
enum class Ci { none, success, failure, pending, skipped };

/// Where a review bot's nudging stands.
enum class NudgeState { not_asked = 0, nudged = 1, gave_up = 2, not_applicable = 3 };

/// The PR facts the wait class reads; the PR read fills them.
struct WaitFacts {
  std::int64_t number = 0;
  std::string state = "none";  ///< "OPEN", "MERGED", "CLOSED" or "none"
  std::string mergeable;
  std::string head;
  Ci ci = Ci::none;
  bool checks_pending = false;
  bool reviewed = false, review_skipped = false;
  std::size_t missing_reviewers = 0, stale_reviewers = 0, unattested_reviewers = 0;
  std::size_t unaddressed_blocking_findings = 0;
  std::vector<NudgeState> nudges;
  bool coverage_unavailable = false;
  std::optional<std::int64_t> merge_slot_holder;  ///< the PR holding the merge slot
  bool base_moved = false;
};

/// "ci", "review" or "merge_slot" when the PR is worth waiting on, else none.
std::optional<std::string> async_wait_class(const WaitFacts& pr, bool no_open_findings, bool head_shipped);

/// The sentence that tells a session how to arm a watcher of `wait_class` for `pr`;
/// it starts with a blank so that it can follow a full stop.
std::string arm_watch_hint(std::int64_t pr, std::string_view wait_class);

/// Why the PR waits on another PR's merge slot, or none.
std::optional<std::string> merge_slot_reason(const WaitFacts& pr, bool no_open_findings, bool head_shipped);

/// The conflict of an open PR with its base, or none.
std::optional<std::string> conflicting_reason(const WaitFacts& pr);

}  // namespace jiv::loopcheck::async_wait
