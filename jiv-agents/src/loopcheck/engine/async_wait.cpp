/*
 * Names what an open PR is waiting for, if waiting alone can help, and writes the texts that send
 * a session to wait or to act. async_wait_class makes the decision from the facts it is handed,
 * and merge_slot_reason asks it again before it offers a watcher. Nothing is read or stored here,
 * so an answer is only as fresh as its WaitFacts.
 */
#include "loopcheck/engine/async_wait.h"

#include <algorithm>

namespace jiv::loopcheck::async_wait {

namespace {

// Negating INT64_MIN would overflow, so it maps to INT64_MAX; -12 gives 12.
std::int64_t magnitude(std::int64_t n) { return n < 0 ? (n == INT64_MIN ? INT64_MAX : -n) : n; }

// The sign of the PR's number is ignored, so holder 12 and number -12 are the same PR and nobody
// else holds the slot.
bool another_holds_slot(const WaitFacts& pr) {
  return pr.merge_slot_holder && *pr.merge_slot_holder != magnitude(pr.number);
}

}  // namespace

// The tests run from CI to review to merge slot, and the first that fits wins. A none means that
// waiting is not the next step, not that the PR is ready.
std::optional<std::string> async_wait_class(const WaitFacts& pr, bool no_open_findings, bool head_shipped) {
  if (!head_shipped) return std::nullopt;
  if (pr.state != "OPEN" || pr.mergeable == "CONFLICTING") return std::nullopt;
  if (!no_open_findings || pr.unaddressed_blocking_findings > 0) return std::nullopt;
  // Pending checks are worth waiting for only while none has failed; a failure falls through to
  // the next line and gives none.
  if (pr.checks_pending && pr.ci != Ci::failure) return std::string("ci");
  if (pr.ci != Ci::success && pr.ci != Ci::skipped) return std::nullopt;
  // A bot that was not asked, or was given up on, keeps the review wait from being offered. With
  // no bots at all none_of is true and they count as settled.
  const bool bots_settled = std::none_of(pr.nudges.begin(), pr.nudges.end(), [](NudgeState s) {
    return s == NudgeState::not_asked || s == NudgeState::gave_up;
  });
  if (!pr.reviewed && !pr.review_skipped && (pr.missing_reviewers > 0 || pr.stale_reviewers > 0) &&
      pr.unattested_reviewers == 0 && bots_settled)
    return std::string("review");
  // A moved base rules the wait out, because the head has to change first; merge_slot_reason has
  // its own text for that.
  if (pr.reviewed && another_holds_slot(pr) && !pr.base_moved && !pr.coverage_unavailable)
    return std::string("merge_slot");
  return std::nullopt;
}

std::string arm_watch_hint(std::int64_t pr, std::string_view wait_class) {
  const std::string n = std::to_string(pr);
  std::string command;
  // Any class other than "review" and "merge_slot", "ci" among them, gets the command that waits
  // for the checks to settle.
  if (wait_class == "review")
    command = "background Bash `jiv do pr wait " + n +
              " --until review --timeout=15m` (wakes when a new review posts, or after ~15m)";
  else if (wait_class == "merge_slot")
    command = "background Bash `jiv do pr wait " + n +
              " --until review --timeout=15m` (wakes when a new review posts, or after ~15m; the slot frees outside "
              "this PR, so the bound is the heartbeat)";
  else
    command = "background Bash `jiv do pr wait " + n +
              " --until settled --timeout=15m` (wakes when CI settles - green or red - or after ~15m)";
  return " Arm a harness-tracked watcher with a hard timeout (e.g. " + command +
         "), then end your turn with `<watching reason=\"" + std::string(wait_class) + "\" pr=\"" + n +
         "\" timeout=\"15m\">` and nothing else - the session then idles until the watcher exits.";
}

std::optional<std::string> merge_slot_reason(const WaitFacts& pr, bool no_open_findings, bool head_shipped) {
  if (!another_holds_slot(pr)) return std::nullopt;
  // The holder may be read here only because another_holds_slot has just shown that it is set.
  const std::string n = std::to_string(pr.number), holder = std::to_string(*pr.merge_slot_holder);
  // Must come before the class test: async_wait_class gives no "merge_slot" once the base has
  // moved, so this advice would never be reached.
  if (pr.base_moved)
    return "PR #" + n + ": the base moved past this head while PR #" + holder +
           " holds the merge slot - integrate the base (`jiv do pr push`), then re-check.";
  // A PR that still waits for CI or a review gets that class instead, so the slot is named only
  // when it is what remains.
  if (async_wait_class(pr, no_open_findings, head_shipped) == std::optional<std::string>("merge_slot"))
    return "PR #" + n + ": merge slot held by PR #" + holder +
           " (frees when it merges, closes, goes red, or its lease ends)." + arm_watch_hint(pr.number, "merge_slot");
  return std::nullopt;
}

// Covers the open PRs that async_wait_class turns away as conflicting, where waiting can't help. A
// head shorter than 8 characters is printed whole.
std::optional<std::string> conflicting_reason(const WaitFacts& pr) {
  if (pr.state != "OPEN" || pr.mergeable != "CONFLICTING") return std::nullopt;
  return "PR #" + std::to_string(pr.number) + " is CONFLICTING at " + pr.head.substr(0, 8) +
         ". A conflicting PR has no merge ref, so GitHub starts no new check run on this head, and any check already "
         "on it ran before the base moved. Integrate the base (`jiv do pr push`), then re-arm the wait.";
}

}  // namespace jiv::loopcheck::async_wait
