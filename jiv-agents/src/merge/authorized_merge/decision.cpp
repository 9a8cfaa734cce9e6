/*
 * Reads a PR's facts, puts them through the merge gates and, when they allow it, has gh merge or
 * arm the PR. A preview goes through `preview_walk`, which gathers every blocker it meets; a merge
 * or arm stops at its first one, so there the order of the gates decides which reason the caller
 * sees. On the way the effect path can free another PR's lost slot, take a vacant one or update
 * the branch, and then returns held. A failed gh call is checked against a second reading of the
 * facts before it is given an outcome.
 */
#include "merge/authorized_merge/decision.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "home/paths/paths.h"
#include "merge/authority/slot.h"
#include "merge/authorized_merge/authority_refusal.h"
#include "merge/authorized_merge/wording.h"

namespace jiv::authorized_merge {

namespace {

using K = Outcome::Kind;

// The cast matters: `std::tolower` is undefined for negative values, which a plain `char` can
// hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool terminal(const PrFacts& f) { return f.state == "MERGED" || f.state == "CLOSED"; }

// A missing reading and an unreadable one both become none, so neither is mistaken for a count of
// zero.
std::optional<std::int64_t> unresolved_count(const ChecksRead& checks) {
  if (!checks.optional_reviews_unresolved || !checks.optional_reviews_unresolved->readable) return std::nullopt;
  return checks.optional_reviews_unresolved->count;
}

// A hold given in the request stands for its probe: a text holds, null clears,
// absent asks the probe (whose block or unknown is the reason).
std::optional<std::string> hold_reason(const Given<std::string>& given, const std::function<GateVerdict()>& probe) {
  // Only the preview honours holds given in the request; the effect path asks the probes directly.
  if (given.present) return given.value;
  const GateVerdict v = probe();
  if (v.kind == GateVerdict::Kind::pass) return std::nullopt;
  return v.detail;
}

// A head in the request wins over the probe's and is returned as it is. An empty one from the
// probe becomes none, and the callers test for empty again to cover the request's.
std::optional<std::string> covered_head(const Probes& probes, const Request& request) {
  if (request.covered_head) return request.covered_head;
  auto head = probes.covered_head(request.cwd);
  if (head && head->empty()) return std::nullopt;
  return head;
}

// A verdict in the request replaces the probe's reading as a whole. `missing_checks` is not filled
// then, so missing checks have to reach the preview through `github_blockers`.
ChecksRead checks_of(const Probes& probes, const Request& request, const PrFacts& facts) {
  if (!request.verdict) return probes.checks_read(request.cwd, facts.number);
  ChecksRead c;
  c.verdict = *request.verdict;
  c.rerun_recovered = request.rerun_recovered.value_or(false);
  const auto& u = request.optional_reviews_unresolved;
  // A count that is absent or unusable is marked unreadable, so the 0 beside it is never taken for
  // "none unresolved".
  c.optional_reviews_unresolved = u.present && u.value ? ChecksRead::Unresolved{true, *u.value}
                                                       : ChecksRead::Unresolved{false, 0};
  return c;
}

std::string slot_held_text(std::uint64_t holder, std::uint64_t n) {
  return fmt::format(
      "merge_slot_held: PR {0} holds the merge slot; PR {1} waits so PR {0}'s rebased CI stays current; the slot frees "
      "when PR {0} merges, closes, goes red, takes a dispatch hold, or its 60m lease ends",
      holder, n);
}

// Whether another PR holding the slot has lost it: merged or closed, held from
// dispatch, or red. Facts that cannot be read keep the slot with its holder.
std::optional<bool> holder_lost(const Probes& probes, const std::filesystem::path& cwd, std::uint64_t holder) {
  auto facts = probes.read_facts(cwd, holder);
  if (!facts) return std::nullopt;
  if (probes.dispatch_hold(cwd, *facts).kind == GateVerdict::Kind::block) return true;
  if (merge_slot::is_terminal_state(facts->state)) return true;
  // Only red costs the holder its slot; pending or unreadable checks do not. Callers compare the
  // result with `!= true`, so none and false both leave the slot where it is.
  return probes.checks_read(cwd, holder).verdict == "red";
}

}  // namespace

// Blockers are collected in gate order, and an empty list at the end is what makes the preview
// clear. A new gate should push its blocker and go on, or it would hide those after it.
PreviewVerdict preview_walk(const Probes& probes, const Request& request, const PrFacts& facts) {
  const auto& cwd = request.cwd;
  const std::uint64_t n = facts.number;
  std::vector<Blocker> out;
  // The one early return: for a merged or closed PR the other gates have nothing useful to add.
  if (terminal(facts))
    return std::vector<Blocker>{
        Blocker::held("pr_terminal", fmt::format("PR {} is already {}; nothing to merge", n, lower(facts.state)))};

  if (auto r = authority_refusal(probes, cwd, request, facts)) {
    // An unreadable manifest shares the code `per_run_no_merge`; only the message still tells the
    // two apart.
    const std::string code = r->word == "posture_floor" || r->word == "auto_merge_disabled" ? r->word : "per_run_no_merge";
    out.push_back(Blocker::refused(code, r->message));
  }
  const GateVerdict binding = probes.node_binding(cwd, facts);
  if (binding.kind == GateVerdict::Kind::block) out.push_back(Blocker::refused("node_unbound", binding.detail));
  if (binding.kind == GateVerdict::Kind::unknown) out.push_back(Blocker::unknown("node_binding_unknown", binding.detail));
  // A red main alone does not block. The PR must target `main`, a red run must be found, and the
  // repair probe must return a reason against this PR.
  if (facts.base_ref == "main")
    if (auto run = probes.main_red_run(cwd))
      if (auto hold = probes.main_repair_hold(cwd, facts))
        out.push_back(Blocker::refused("main_red", main_red_reason(run->workflow, run->sha, *hold)));
  const Admission admission = probes.outside_pr(cwd, facts);
  if (admission.kind == Admission::Kind::outside) out.push_back(Blocker::refused("outside_pr", admission.message));
  if (admission.kind == Admission::Kind::unreadable)
    out.push_back(Blocker::unknown("outside_pr_unreadable", admission.message));
  if (auto r = hold_reason(request.dispatch_hold_reason, [&] { return probes.dispatch_hold(cwd, facts); }))
    out.push_back(Blocker::held("dispatch_hold", *r));
  if (auto r = hold_reason(request.review_hold_reason, [&] { return probes.review_hold(cwd, n); }))
    out.push_back(Blocker::held("review_in_flight", *r));
  // An unknown answer holds here just as a block does.
  if (const GateVerdict v = probes.pr_hold(cwd, facts); v.kind != GateVerdict::Kind::pass)
    out.push_back(Blocker::held("pr_hold", v.detail));
  if (auto b = probes.visual_approval_blocker(cwd, n, facts.head_sha)) out.push_back(*b);

  // The heads are compared as whole strings, so an abbreviated SHA would count as a moved head.
  const auto covered = covered_head(probes, request);
  if (!covered || covered->empty())
    out.push_back(Blocker::unknown("head_not_covered",
                                   fmt::format("no covered head is readable for PR {}; refusing an unpinned merge", n)));
  else if (*covered != facts.head_sha)
    out.push_back(Blocker::unknown("head_moved",
                                   fmt::format("the PR head moved from {} to {} between validation and the effect",
                                               *covered, facts.head_sha)));
  if (const GateVerdict v = probes.base_lineage(cwd, facts); v.kind == GateVerdict::Kind::block)
    out.push_back(Blocker::refused("stacked_base", "stale base: " + v.detail));
  if (const GateVerdict v = probes.merge_result(cwd, facts); v.kind == GateVerdict::Kind::block)
    out.push_back(Blocker::held("red_merge_result", "red merge result: " + v.detail));

  const ChecksRead checks = checks_of(probes, request, facts);
  const CoverageGate coverage = probes.coverage_gate(cwd, n);
  if (coverage.blocker) out.push_back(*coverage.blocker);
  if (auto rows = walk_entries())
    if (auto b = probes.stub_manifest_gate(root_of(cwd), *rows, n)) out.push_back(*b);
  if (auto b = probes.plan_fidelity_blocker(cwd, n)) out.push_back(*b);
  if (auto b = probes.overlap_blocker(cwd, n)) out.push_back(*b);
  if (auto b = flake_blocker(request.accept_flake, checks)) out.push_back(*b);
  if (auto b = optional_reviews_blocker(unresolved_count(checks))) out.push_back(*b);

  // A list in the request wins even when it is empty, and then no missing checks are reported.
  std::vector<std::string> words;
  if (request.github_blockers)
    words = *request.github_blockers;
  else if (checks.missing_checks)
    words = {"github_blocked"};
  for (const auto& w : words) {
    // Any other word serves as both code and text; `github_blocked` gets a sentence, with the
    // missing checks named when they are known.
    if (w != "github_blocked") {
      out.push_back(Blocker::held(w, w));
      continue;
    }
    out.push_back(Blocker::held(w, checks.missing_checks ? "GitHub holds this merge: required checks missing at the head (" +
                                                               *checks.missing_checks + ")"
                                                         : std::string("GitHub holds this merge")));
  }

  if (request.require_checks) {
    if (checks.verdict != "green") {
      // A null pointer says the request sent no counts, which stays distinct from a JSON null that
      // it did send.
      const json_text::Json* counts = request.counts ? &*request.counts : nullptr;
      const std::string code = ci_blocker_word(checks.verdict, counts);
      // Under a durable grant red is a hold, because another push is expected to cure it. Other
      // verdicts short of green are refused here whatever the authority.
      if (checks.verdict == "red" && request.authority == "durable_grant")
        out.push_back(Blocker::held(code, "checks are red; the healer or the worker owns the next push"));
      else
        out.push_back(Blocker::refused(
            code, "checks are " + checks.verdict + "; require_checks_pass forbids merging without green"));
    } else if (agents_config::auto_merge_require_fresh_ci(cwd)) {
      // Freshness matters only once the checks are green. The preview reports a stale base and a
      // foreign slot but changes neither; freeing, taking and updating belong to the effect path.
      const GateVerdict base = probes.ci_base(cwd, facts);
      if (base.kind == GateVerdict::Kind::unknown) out.push_back(Blocker::unknown("ci_base_unreadable", base.detail));
      if (base.kind == GateVerdict::Kind::block)
        out.push_back(Blocker::held("ci_base_stale", base.detail + "; " + stale_remedy(n, facts.base_ref)));
      const merge_slot::SlotHolder holder = merge_slot::slot_holder_read(cwd, facts.base_ref);
      // A PR that holds the slot itself is not blocked by it.
      if (const auto* by = std::get_if<merge_slot::HeldBy>(&holder); by && by->pr != n)
        if (holder_lost(probes, cwd, by->pr) != true)
          out.push_back(Blocker::held("merge_slot_held", slot_held_text(by->pr, n)));
    }
  }
  if (!out.empty()) return out;
  return PreviewClear{coverage.note};
}

Outcome run_observed(const Probes& probes, Effect effect, const Request& request,
                     std::optional<std::string>* observed_head) {
  const auto& cwd = request.cwd;
  // `request.pr` may be unset, so the code after this takes the number from the facts. When the
  // read fails, `observed_head` is left untouched.
  auto read = probes.read_facts(cwd, request.pr);
  if (!read) return Outcome::unknown(read.error());
  const PrFacts facts = *read;
  if (observed_head) *observed_head = facts.head_sha;
  const std::uint64_t n = facts.number;
  const std::string verb = effect == Effect::merge ? "merge" : "arm";

  // The blockers' codes and kinds are dropped: whether refused, held or unknown, they come back as
  // one held outcome with their details joined by "; ". Both returns leave before the recording
  // step at the end.
  if (effect == Effect::preview) {
    const PreviewVerdict walk = preview_walk(probes, request, facts);
    if (const auto* blockers = std::get_if<std::vector<Blocker>>(&walk)) {
      std::vector<std::string> details;
      for (const auto& b : *blockers) details.push_back(b.detail);
      return Outcome::of(K::held, fmt::format("{}", fmt::join(details, "; ")));
    }
    return Outcome::landed(K::authorized, facts.head_sha);
  }

  // C. Authority and holds.
  if (terminal(facts)) return Outcome::of(K::held, fmt::format("PR {} is already {}; nothing to merge", n, lower(facts.state)));
  // Asked before authority, unlike in the preview, so an outside PR gets this reason even when the
  // run also lacks authority.
  const Admission admission = probes.outside_pr(cwd, facts);
  if (admission.kind == Admission::Kind::outside) return Outcome::of(K::refused, admission.message);
  if (admission.kind == Admission::Kind::unreadable) return Outcome::unknown(admission.message);
  if (auto r = authority_refusal(probes, cwd, request, facts)) return Outcome::of(K::refused, r->message);
  if (const GateVerdict v = probes.node_binding(cwd, facts); v.kind != GateVerdict::Kind::pass)
    return v.kind == GateVerdict::Kind::block ? Outcome::of(K::refused, v.detail) : Outcome::unknown(v.detail);
  if (facts.base_ref == "main")
    if (auto run = probes.main_red_run(cwd))
      if (auto hold = probes.main_repair_hold(cwd, facts))
        return Outcome::of(K::refused, main_red_reason(run->workflow, run->sha, *hold));
  // Wrapping the probes in functions delays each call until its turn: a dispatch hold returns
  // before the PR and review holds are asked. Anything but a pass holds, an unknown included.
  for (const auto& hold : {std::function<GateVerdict()>([&] { return probes.dispatch_hold(cwd, facts); }),
                           std::function<GateVerdict()>([&] { return probes.pr_hold(cwd, facts); }),
                           std::function<GateVerdict()>([&] { return probes.review_hold(cwd, n); })})
    if (const GateVerdict v = hold(); v.kind != GateVerdict::Kind::pass) return Outcome::of(K::held, v.detail);
  if (auto b = probes.visual_approval_blocker(cwd, n, facts.head_sha)) return Outcome::of(K::held, b->detail);

  // D. Pinning and base.
  const auto covered = covered_head(probes, request);
  // The gh call is pinned to the head in the facts. This check and the next tie that head to the
  // one that was validated, so the effect cannot land on commits nobody covered.
  if (!covered || covered->empty())
    return Outcome::unknown(fmt::format("no covered head is readable for PR {}; refusing an unpinned {}", n, verb));
  if (*covered != facts.head_sha) return Outcome::moved(*covered, facts.head_sha);
  if (const GateVerdict v = probes.base_lineage(cwd, facts); v.kind == GateVerdict::Kind::block)
    return Outcome::of(K::refused, "stale base: " + v.detail);
  if (const GateVerdict v = probes.merge_result(cwd, facts); v.kind == GateVerdict::Kind::block)
    return Outcome::of(K::held, "red merge result: " + v.detail);
  // Read from the probe even when the request carries a verdict, so the effect does not rest on
  // the caller's word.
  const ChecksRead checks = probes.checks_read(cwd, n);

  // E. Gates and checks.
  if (effect == Effect::merge) {
    // This block is for a direct merge; an arm goes straight to the check rules below.
    if (auto b = probes.coverage_gate(cwd, n).blocker) return Outcome::of(K::held, b->detail);
    if (auto rows = walk_entries())
      if (auto b = probes.stub_manifest_gate(root_of(cwd), *rows, n)) return Outcome::of(K::held, b->detail);
    if (auto b = probes.plan_fidelity_blocker(cwd, n)) return Outcome::of(K::refused, b->detail);
    if (auto b = probes.overlap_blocker(cwd, n)) return Outcome::of(K::held, b->detail);
    if (request.require_checks)
      if (auto b = flake_blocker(request.accept_flake, checks)) return Outcome::of(K::held, b->detail);
    if (auto b = optional_reviews_blocker(unresolved_count(checks))) return Outcome::of(K::held, b->detail);
    if (checks.missing_checks)
      return Outcome::of(K::held,
                         "GitHub holds this merge: required checks missing at the head (" + *checks.missing_checks + ")");
  }
  if (request.require_checks) {
    // Red is final only without a durable grant. Checks that are merely not green yet hold
    // instead, since they may still settle.
    if (checks.verdict == "red")
      return request.authority == "durable_grant"
                 ? Outcome::of(K::held, "checks are red; the healer or the worker owns the next push")
                 : Outcome::of(K::failed, "checks are red; require_checks_pass forbids merging without green");
    if (checks.verdict != "green")
      return Outcome::of(K::held, "checks are " + checks.verdict + "; require_checks_pass forbids merging without green");
    if (agents_config::auto_merge_require_fresh_ci(cwd)) {
      // The stale reason is carried along and not returned at once, because the right answer
      // depends on who holds the slot. A base that cannot be judged ends the decision here.
      std::optional<std::string> stale;
      const GateVerdict base = probes.ci_base(cwd, facts);
      if (base.kind == GateVerdict::Kind::unknown)
        return Outcome::unknown(base.detail + "; a merge needs proof its CI tested the current " + facts.base_ref);
      if (base.kind == GateVerdict::Kind::block) stale = base.detail;
      // E3. The merge slot of the base branch.
      const merge_slot::SlotHolder holder = merge_slot::slot_holder_read(cwd, facts.base_ref);
      // With a stale base, a vacant slot is taken before the update, and a PR that already owns it
      // just updates. With a fresh base, a vacant or own slot lets the merge go on.
      bool vacant = std::holds_alternative<merge_slot::Vacant>(holder);
      if (std::holds_alternative<merge_slot::Unreadable>(holder)) {
        if (stale) return Outcome::of(K::held, *stale + "; " + retest_on_current_base(probes, cwd, facts));
      } else if (const auto* by = std::get_if<merge_slot::HeldBy>(&holder); by && by->pr != n) {
        // A live holder blocks even a PR whose own base is fresh, because merging it would make
        // the holder's CI stale.
        if (holder_lost(probes, cwd, by->pr) != true)
          return Outcome::of(K::held, (stale ? "ci_base_stale; " : "") + slot_held_text(by->pr, n));
        // The slot is not read again after the release; setting `vacant` lets this same pass take
        // it when the base is stale.
        probes.release_slot(cwd, facts.base_ref, by->pr);
        vacant = true;
      } else if (by) {
        if (stale)
          return Outcome::of(K::held, fmt::format("{}; PR {} holds the merge slot; {}", *stale, n,
                                                  retest_on_current_base(probes, cwd, facts)));
      }
      if (vacant && stale) {
        // The slot has to be taken before the branch is updated. Otherwise two stale PRs could
        // both start new CI runs, and the first to merge would make the other's run stale again.
        // If it cannot be taken, the branch stays as it is and only the remedy is told.
        if (!probes.take_slot(cwd, facts.base_ref, n))
          return Outcome::of(K::held, *stale + "; " + stale_remedy(n, facts.base_ref));
        // Held even when the update succeeds, because the new head has no CI result yet.
        return Outcome::of(K::held, fmt::format("{}; PR {} now holds the merge slot for 60m; {}", *stale, n,
                                                retest_on_current_base(probes, cwd, facts)));
      }
    }
  }

  // F. Authorization and effect.
  const std::string head = facts.head_sha;
  const std::string strategy = agents_config::auto_merge_strategy(cwd);
  // Set only for an explicit false in the request; an unset approval leaves it none. The head is
  // cut to its first eight characters for display.
  const std::optional<std::string> grant =
      request.approved == false ? std::optional<std::string>("operator head grant " + head.substr(0, 8)) : std::nullopt;
  // Stops after the gates but before gh, the recording and the final slot release. Slot changes
  // made above have already happened by then.
  if (request.decide_only) return Outcome::landed(K::authorized, head);
  const auto landed = [&](K kind) {
    Outcome o = Outcome::landed(kind, head);
    o.merge_grant = grant;
    return o;
  };
  Outcome outcome;
  // Arming again is a success with nothing to do, while a direct merge gives way to GitHub's
  // queue.
  if (facts.auto_merge) {
    outcome = effect == Effect::merge
                  ? Outcome::of(K::held, fmt::format("PR {} is already armed in GitHub's auto-merge queue; the queue "
                                                     "merges it when checks pass",
                                                     n))
                  : landed(K::armed);
  } else {
    std::vector<std::string> args{"pr", "merge", std::to_string(n)};
    if (effect == Effect::arm) args.push_back("--auto");
    // With number 7 and strategy "squash", an arm runs `gh pr merge 7 --auto --squash
    // --match-head-commit <head>`. The pin makes GitHub refuse if the branch moved after the facts
    // were read.
    args.insert(args.end(), {"--" + strategy, "--match-head-commit", head});
    auto run = probes.run_gh(cwd, args);
    if (!run) {
      outcome = Outcome::of(K::failed, "gh " + verb + " failed to run: " + run.error());
    } else if (run->success) {
      outcome = landed(effect == Effect::arm ? K::armed : K::merged);
    } else if (auto again = probes.read_facts(cwd, request.pr); !again) {
      // A non-zero exit does not prove that nothing was merged, so without a second reading the
      // result is unknown and not failed.
      outcome = Outcome::unknown("merge state unreadable after a failed " + verb + ": " + again.error());
    } else if (again->state == "MERGED") {
      // The merge counts although gh failed afterwards; its error is kept as a cleanup failure.
      // This test comes before the head comparison so that a landed merge is not reported as a
      // moved head.
      outcome = landed(K::merged);
      outcome.note = "merged server-side";
      outcome.cleanup_failure = "gh " + verb + " exited non-zero after the server-side merge: " + first_line(run->text);
    } else if (again->head_sha != head) {
      outcome = Outcome::moved(head, again->head_sha);
    } else {
      bool fell_back = false;
      // The REST call merges on the server without needing a local checkout. It is for a direct
      // merge only, since this endpoint merges at once and cannot arm, and `sha` keeps the same
      // pin on the head.
      if (effect == Effect::merge && checkout_refused(run->text)) {
        auto rest = probes.run_gh(cwd, {"api", "--method", "PUT", "repos/{owner}/{repo}/pulls/" + std::to_string(n) + "/merge",
                                        "-f", "merge_method=" + strategy, "-f", "sha=" + head});
        if (rest && rest->success) {
          outcome = landed(K::merged);
          outcome.note = "merged server-side (worktree fallback)";
          fell_back = true;
        }
      }
      // When the fallback fails too, the text of the first gh call is still the one classified.
      if (!fell_back) outcome = classify_failure(verb, strategy, run->text);
    }
  }
  // Reached by every path that gets as far as the effect, an already armed PR included; the gate
  // returns above are not recorded here.
  probes.record_outcome(request, facts, head, outcome);
  // A direct merge gives up the slot whatever its outcome. An arm does not, because its merge is
  // still to come.
  if (effect == Effect::merge) probes.release_slot(cwd, facts.base_ref, n);
  return outcome;
}

}  // namespace jiv::authorized_merge
