/*
 * Turns the facts of one PR into a single message that says why the work is not finished and what
 * to do next. build_block_reason is a ladder of early returns: PR state, unpushed commits,
 * conflicts, CI, then the review gate, and the first rung that applies writes the message. Its
 * order matters, since a later rung relies on the earlier ones not having applied; the review
 * rungs, for instance, are reached only once CI has succeeded or was skipped. wait_facts condenses
 * the PR facts once at the top, and the async_wait calls for the wait class, conflicts and merge
 * slot all read that one copy.
 */
#include "loopcheck/engine/block_reason.h"

#include <sys/wait.h>

#include "base/text/text.h"
#include "loopcheck/coverage/bot_verdict.h"
#include "loopcheck/coverage/findings_lines.h"
#include "loopcheck/engine/coverage_status.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck::block_reason {

namespace {

using coverage::NudgeState;
using NS = async_wait::NudgeState;

// substr clamps the count, so a commit shorter than eight characters, or an empty one, comes back
// whole instead of throwing.
std::string short8(std::string_view c) { return std::string(c.substr(0, 8)); }

// There is no default case, so a compiler that checks enum switches can point out a state added
// later. An unconfigured nudge leaves the switch and becomes not_applicable.
NS wait_state(NudgeState s) {
  switch (s) {
    case NudgeState::due: return NS::not_asked;
    case NudgeState::waiting: return NS::nudged;
    case NudgeState::exhausted: return NS::gave_up;
    case NudgeState::unconfigured: break;
  }
  return NS::not_applicable;
}

// The separator depends on the text built so far, not on the position, so leading empty items
// leave no trace: {"", "a"} gives "a", while {"a", "", "b"} with ", " gives "a, , b".
std::string joined(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (const auto& x : xs) {
    if (!out.empty()) out += sep;
    out += x;
  }
  return out;
}

// The result starts with a space so that callers can append it straight to a login, as in " (read
// 01234567, superseded by this head)". The first entry with the name decides. An empty commit
// gives the same empty string as a bot that is not stale, so a message never shows empty brackets.
std::string stale_suffix(const coverage::PrInfo& pr, std::string_view name) {
  for (const auto& [n, commit] : pr.stale_bots) {
    if (n != name) continue;
    return commit.empty() ? std::string() : " (read " + short8(commit) + ", superseded by this head)";
  }
  return {};
}

}  // namespace

// Lists of reviewers and findings are reduced to counts here. The names stay in pr, which is where
// build_block_reason takes them from for its messages.
async_wait::WaitFacts wait_facts(const coverage::PrInfo& pr) {
  async_wait::WaitFacts w;
  w.number = pr.number;
  w.state = std::string(coverage::state_text(pr.state));
  w.mergeable = pr.mergeable;
  w.head = pr.head_oid;
  using K = coverage::CiConclusion::Kind;
  switch (pr.ci.kind) {
    case K::success: w.ci = async_wait::Ci::success; break;
    case K::failure: w.ci = async_wait::Ci::failure; break;
    case K::pending: w.ci = async_wait::Ci::pending; break;
    case K::skipped: w.ci = async_wait::Ci::skipped; break;
    case K::none: w.ci = async_wait::Ci::none; break;
  }
  w.checks_pending = pr.checks_unsettled;
  w.reviewed = pr.review_gate_clear;
  // Fixed at false: no PR fact read here can mark the review as skipped.
  w.review_skipped = false;
  w.missing_reviewers = pr.bots_without_verdict.size();
  w.stale_reviewers = pr.stale_bots.size();
  w.unattested_reviewers = pr.unattested_reviewers.size();
  w.unaddressed_blocking_findings = pr.unaddressed_findings.size();
  // One entry per nudge in the same order, including unconfigured ones, which arrive as
  // not_applicable.
  for (const auto& n : pr.nudges) w.nudges.push_back(wait_state(n.state));
  w.coverage_unavailable = pr.coverage.unknown;
  // Left unset when nobody holds the slot, so that no holder stays distinct from any PR number.
  if (pr.merge_slot_holder) w.merge_slot_holder = static_cast<std::int64_t>(*pr.merge_slot_holder);
  // The base counts as moved only while another PR holds the merge slot.
  w.base_moved = pr.behind && pr.merge_slot_holder.has_value();
  return w;
}

// The answer is pasted into the middle of a one-line message, so anything that would not read
// there as a short command is dropped and the caller goes on without a hint. The child process
// gets ten seconds.
std::optional<std::string> sized_self_review_hint(const std::string& jiv, const std::filesystem::path& cwd,
                                                  const std::optional<std::string>& harness) {
  std::vector<std::string> args = {"do", "target", "review-invocation"};
  if (harness) {
    args.push_back("--harness");
    args.push_back(*harness);
  }
  auto run = bounded_run::bounded_read(jiv, args, cwd, "review_invocation", std::chrono::seconds(10));
  if (!run) return std::nullopt;
  // Copied into a string within the same expression, because a view into the temporary lossy text
  // would dangle after it. Trimming comes first so that a final newline does not make a one-line
  // answer count as several lines below.
  const std::string out(text::trim(bounded_run::lossy_text(run->out)));
  // Exactly 80 bytes still pass, 81 do not. Text that still holds the literal <level> is not a
  // command that can be run as it stands.
  if (out.empty() || out.find('\n') != std::string::npos || out.size() > 80 || out.find("<level>") != std::string::npos)
    return std::nullopt;
  return out;
}

// head_shipped and no_open_findings are the caller's judgements and are not checked again here;
// local_head only supplies text for the messages. ctx is used on the unattested-reviewer rung
// alone.
std::string build_block_reason(const coverage::PrInfo& pr, const std::string& local_head, bool no_open_findings,
                               bool head_shipped, const Context& ctx) {
  const std::string n = std::to_string(pr.number);
  const auto facts = wait_facts(pr);
  const auto wait_class = async_wait::async_wait_class(facts, no_open_findings, head_shipped);
  // Yields watcher advice only when the computed wait class equals the class of the rung that
  // asks, so a CI message cannot carry advice for a review wait. Otherwise it adds an empty string
  // and the message ends as it is.
  auto hint = [&](std::string_view cls) {
    return wait_class && *wait_class == cls ? async_wait::arm_watch_hint(pr.number, cls) : std::string();
  };

  // Only these two states stop here; every other state goes on down the ladder.
  if (pr.state == coverage::PrState::closed || pr.state == coverage::PrState::other) {
    const bool closed = pr.state == coverage::PrState::closed;
    return std::string("no open/merged PR for HEAD (pr_state=") + (closed ? "CLOSED" : "none") + "). " +
           (closed ? "PR is closed. Reopen with `gh pr reopen`, or create a new PR: `gh pr create`"
                   : "No PR for HEAD yet. Create one: `/jiv:ship pr create`, or `gh pr create`");
  }
  // An empty head_oid skips this rung, as there would be no PR head to quote against the local
  // one.
  if (!head_shipped && !pr.head_oid.empty()) {
    return "PR #" + n + " head " + short8(pr.head_oid) + " != local HEAD " + short8(local_head) +
           ": push the latest commits before completing";
  }
  // Ranks above CI, so a PR that has conflicts as well as red checks is told about the conflict
  // first.
  if (auto c = async_wait::conflicting_reason(facts)) return *c;
  using K = coverage::CiConclusion::Kind;
  // Only pending is a wait and asks for a watcher hint. Missing or failed checks need someone to
  // act, so their messages carry none.
  switch (pr.ci.kind) {
    case K::pending: return "CI still running on PR #" + n + "." + hint("ci");
    case K::none: return "no CI checks found on PR #" + n + "; declare ci.declared_none: true in settings if intentional";
    case K::failure: {
      // With no check names the text falls back to "CI red on PR #7: CI failed".
      const std::string what = !pr.failing_checks.empty() ? joined(pr.failing_checks, ", ") : "CI";
      return "CI red on PR #" + n + ": " + what + " failed. Read the failing log: `jiv do pr logs " + n + "`.";
    }
    case K::success:
    case K::skipped: break;
  }
  // Every path in this block returns, so the rungs below can assume that the review gate is not
  // clear. The last return covers a PR the caller found unfinished although no cause shows up
  // here.
  if (pr.review_gate_clear) {
    if (pr.coverage.unknown) return coverage_status::coverage_unavailable_description(pr.head_oid);
    if (auto m = async_wait::merge_slot_reason(facts, no_open_findings, head_shipped)) return *m;
    return "PR #" + n + " done() returned false (unknown reason)";
  }
  if (!pr.unaddressed_findings.empty()) {
    const auto& f = pr.unaddressed_findings.front();
    const std::size_t count = pr.unaddressed_findings.size();
    // Only the first finding is quoted and the others are counted: three findings give " [+2
    // more]", a single one gives nothing.
    const std::string more = count > 1 ? " [+" + std::to_string(count - 1) + " more]" : std::string();
    std::size_t unreplied = 0;
    for (const auto& x : pr.unaddressed_findings) unreplied += x.replied ? 0 : 1;
    const std::string at = f.reviewer + " " + std::string(f.severity) + " at " + f.path + ":" + std::to_string(f.line);
    // One finding without a reply is enough for the longer message with the reply command. With
    // three findings of which one has a reply, it reports 3 unaddressed and 2 with no in-thread
    // reply.
    if (unreplied > 0) {
      return "PR #" + n + ": " + std::to_string(count) + " blocking finding(s) unaddressed, " + std::to_string(unreplied) +
             " with no in-thread reply. A top-level PR comment is NOT detected - this gate reads in_reply_to_id chains "
             "on /pulls/" + n + "/comments only. Reply in-thread: gh api repos/$OWNER/$REPO/pulls/" + n +
             "/comments -F in_reply_to=<id> -f body='Fixed in <sha>: ...' (or wontfix: <reason>). First: " + at + more;
    }
    // Here every finding has a reply and still counts as unaddressed, so the message names whom
    // the reply must mention. An author without a known profile just loses that part of the
    // sentence.
    const auto* profile = coverage::profile_by_author(f.reviewer);
    const std::string addressed = profile ? " addressed to " + std::string(profile->mention) : std::string();
    return "PR #" + n + ": " + at + " unaddressed (reply in-thread" + addressed + " or wontfix:)" + more;
  }
  if (!pr.unattested_reviewers.empty()) {
    const std::string h8 = short8(local_head);
    // An empty path would not name a directory for the child process, so it becomes the current
    // one.
    std::filesystem::path cwd = ctx.cwd.empty() ? std::filesystem::path(".") : ctx.cwd;
    const auto sized = sized_self_review_hint(ctx.jiv, cwd, ctx.harness);
    // A missing hint is passed on as an empty optional; it does not hold up the message.
    std::string lines = joined(coverage::unattested_reviewer_lines(pr.unattested_reviewers, ctx.harness, sized), "; ");
    if (pr.malformed_attestations > 0)
      lines += " (" + std::to_string(pr.malformed_attestations) + " unparseable attestation line(s) ignored)";
    return "PR #" + n + ": reviewers gate unmet at " + h8 + " - missing attestation for: " + lines +
           ". This is local work to DO, not a wait: no GitHub reviewer posts these, so do not arm a watcher.";
  }
  if (!pr.bots_without_verdict.empty() || !pr.stale_bots.empty()) {
    // Passes run by urgency, not list order: a nudge to post now, then a reviewer who stopped
    // answering, then a plain wait. If the first bot is waiting and the second is due, the second
    // is reported. Unconfigured nudges match no pass and fall through to the rungs below.
    for (NudgeState pass : {NudgeState::due, NudgeState::exhausted, NudgeState::waiting}) {
      for (const auto& b : pr.nudges) {
        if (b.state != pass) continue;
        const std::string suffix = stale_suffix(pr, b.login);
        if (pass == NudgeState::due) {
          // The number shown is that of the nudge about to be sent: one seen out of a maximum of
          // three reads "nudge 2 of 3".
          return "PR #" + n + ": " + b.login + suffix + " reviews on mention, not on push, and has not been asked. Run:\n  gh pr comment " +
                 n + " --body \"" + b.comment + "\"\nthen arm a watcher (nudge " + std::to_string(b.nudges_seen + 1) +
                 " of " + std::to_string(b.max_nudges) + ")." + hint("review");
        }
        if (pass == NudgeState::exhausted) {
          return "PR #" + n + ": " + b.login + suffix + " did not review after " + std::to_string(b.nudges_seen) +
                 " nudges over " + std::to_string(b.minutes_since_first) +
                 "m. Nothing further will arrive on its own. Either post the review by hand, or move this login to "
                 "config.review.optional_apps (honored-if-present, never waited on). Not a wait: do not arm a watcher." +
                 hint("review");
        }
        return "PR #" + n + ": " + b.login + suffix + " nudged " + std::to_string(b.minutes_since_last) + "m ago (" +
               std::to_string(b.nudges_seen) + " of " + std::to_string(b.max_nudges) + "), awaiting review." +
               hint("review");
      }
    }
    // Reached only when no nudge is due, exhausted or waiting.
    if (!pr.bots_without_verdict.empty()) {
      std::vector<std::string> names;
      bool same_model = false;
      for (const auto& m : pr.bots_without_verdict) {
        // The placeholder stands for the unmet cross-model gate and is not a login, so it is kept
        // out of the names and reported in a sentence of its own.
        if (m == coverage::posture::kSameModelPlaceholder) {
          same_model = true;
          continue;
        }
        names.push_back(m);
      }
      for (const auto& [s, _] : pr.stale_bots) names.push_back(s + stale_suffix(pr, s));
      // No names means that the placeholder was the only entry and no bot is stale. Waiting cannot
      // change that, so no watcher hint is added.
      if (names.empty()) {
        return "PR #" + n + ": the cross-model peer gate is unmet - the configured peer is the author's own model, so "
               "nothing can satisfy it. Configure a cross-model peer or a model route.";
      }
      return "PR #" + n + ": " + joined(names, ", ") +
             " has not reviewed. jivane has no nudge configured for it, so it posts no mention. Wait for it to post, or "
             "move it to config.review.optional_apps if it never will." +
             (same_model ? " The cross-model peer gate is also unmet: configure a cross-model peer or a model route."
                         : "") +
             hint("review");
    }
    // Only stale bots are left at this point. They are joined with "; " because each suffix
    // already contains a comma.
    std::vector<std::string> stale;
    for (const auto& [s, _] : pr.stale_bots) stale.push_back(s + stale_suffix(pr, s));
    return "PR #" + n + ": " + joined(stale, "; ") +
           " reviewed an older commit whose code no longer matches this head - ask for a re-read (a push alone does "
           "not re-trigger it)." + hint("review");
  }
  // The gate is not clear, yet no finding, attestation or bot accounts for it. A failed coverage
  // read is named before the settings are blamed.
  if (pr.coverage.unknown) return coverage_status::coverage_unavailable_description(pr.head_oid);
  return "PR #" + n + " not yet reviewed and no reviewer is outstanding. Check config.review: github_apps (GitHub App "
         "logins) and reviewers (local reviewers like sigma). Nothing here will arrive on its own.";
}

}  // namespace jiv::loopcheck::block_reason
