/*
 * Turns the gathered pieces of a PR's status into one JSON payload, an exit code and a list of
 * notes. The check rollup is filtered and judged first; that verdict, together with whether the PR
 * is merged or closed, decides which later keys are copied, replaced by placeholders or left out.
 * Keys keep the order in which they are first assigned. The note builders read the payload itself,
 * so the keys they depend on have to be in place before the first of them runs.
 */
#include "pr_status/compose/compose.h"

#include <nlohmann/json.hpp>

#include "pr_status/compose/payload_notes.h"
#include "pr_status/compose/payload_read.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status::compose {

using json_text::Json;

namespace {

// A missing member becomes null, so the key assigned from the result is present in the payload
// either way.
Json copied(const Json& obj, const char* key) {
  const Json* v = read::member(obj, key);
  return v ? *v : Json(nullptr);
}

// A decision that says nothing about blockers is not a decision that found none:
// read as mergeable it would let every reader of `ready` merge an undecided PR.
Json ready_blockers(const Json& decision) {
  Json out = Json::array();
  const Json* blockers = read::member(decision, "blockers");
  // An absent, null or non-array `blockers` gets a placeholder code, so the list is not empty and
  // `ready` comes out false.
  if (!blockers || !blockers->is_array()) {
    out.push_back("merge_decision_unknown");
    return out;
  }
  for (const auto& b : *blockers)
    if (const std::string* code = read::text_member(b, "code")) out.push_back(*code);
  return out;
}

}  // namespace

// Carries neither `rounds_used` nor `review_posture`, so compose_payload sets both keys to null
// for a terminal PR and adds `rounds_note`.
Json terminal_coverage() {
  Json c = Json::object();
  c["coverage"] = "not_asked";
  c["reviewed_count"] = 0;
  c["self_attested_count"] = 0;
  c["head_sha"] = nullptr;
  c["stale_verdicts"] = Json::array();
  c["note"] = "not asked: PR is terminal (merged or closed); this says nothing about coverage at merge time";
  return c;
}

Json terminal_activity() {
  Json w = Json::object();
  w["probed"] = false;
  w["path"] = nullptr;
  w["dirty"] = nullptr;
  w["head"] = nullptr;
  w["note"] = "not asked: PR is terminal";
  Json a = Json::object();
  a["blocker"] = "";
  a["detail"] = "";
  a["hold"] = nullptr;
  a["worktree"] = std::move(w);
  return a;
}

ComposedStatus compose_payload(const ComposeInputs& in) {
  const Json* rollup = read::member(in.view, "statusCheckRollup");
  // A rollup that is missing or not an array is judged as an empty list, which gives the verdict
  // "unknown". The filtered list is kept because push_unsettled_notes needs it again.
  const Json checks = rows::without_coverage_statuses(rollup && rollup->is_array() ? *rollup : Json::array());
  const rows::Verdict verdict = rows::verdict_for(checks);
  const std::string* state_text = read::text_member(in.view, "state");
  // Upper-cased only for the comparison: "merged" counts as terminal, while `pr_state` keeps the
  // spelling found in the view.
  const std::string state = read::upper(state_text ? *state_text : "");
  const bool terminal = state == "MERGED" || state == "CLOSED";

  Json p = Json::object();
  p["pr"] = in.pr;
  p["head"] = copied(in.view, "headRefOid");
  p["verdict"] = verdict.word;
  const std::int64_t total = read::i64_member(verdict.counts, "total").value_or(0);
  const std::int64_t unsettled = read::i64_member(verdict.counts, "unsettled").value_or(0);
  // Settled asks whether the results are final, not whether they are good: a single FAILURE with
  // nothing unsettled is red and settled. With no checks the total is 0, which is not settled.
  p["settled"] = total > 0 && verdict.word != "unknown" && unsettled == 0;
  p["green"] = verdict.word == "green";
  p["pr_state"] = copied(in.view, "state");
  p["mergeable"] = copied(in.view, "mergeable");
  p["github_merge_state"] = in.github_merge_state;
  p["checks"] = verdict.counts;
  if (!in.branch_history.is_null()) p["branch_history"] = in.branch_history;
  if (!in.failures.is_null()) p["failures"] = in.failures;
  // A rescue by re-run only matters for a PR that could still merge on it.
  if (const Json* recovered = read::member(in.rerun_recovery, "recovered");
      verdict.word == "green" && !terminal && recovered && recovered->is_boolean()) {
    p["rerun_recovered"] = *recovered;
    const Json* failed = read::member(in.rerun_recovery, "failed");
    p["recovered_failures"] = failed ? *failed : Json::array();
  }
  if (!in.platform_incident.is_null()) p["platform_incident"] = in.platform_incident;
  if (terminal) {
    p["optional_reviews"] = Json::array();
    p["optional_reviews_unresolved"] = 0;
    p["optional_reviews_resolved_unchanged"] = 0;
    p["review_coverage"] = terminal_coverage();
  } else {
    // A missing list reads "unknown", whereas an explicit null is carried over as null.
    const Json* named = read::member(in.optional_reviews, "optional_reviews");
    p["optional_reviews"] = named ? *named : Json("unknown");
    p["optional_reviews_unresolved"] = copied(in.optional_reviews, "optional_reviews_unresolved");
    p["optional_reviews_resolved_unchanged"] = copied(in.optional_reviews, "optional_reviews_resolved_unchanged");
    p["review_coverage"] = in.review_coverage;
  }
  // Taken from the payload rather than from the input, so a terminal PR is read through its
  // placeholder. It is a copy because adding further keys to p may move the elements a reference
  // would point to.
  const Json coverage = p["review_coverage"];
  p["review_posture"] = copied(coverage, "review_posture");
  p["merge_authority"] = in.merge_authority;
  p["merge_execution"] = terminal ? Json(nullptr) : in.merge_execution;
  if (const Json* used = read::member(coverage, "rounds_used"); used && !used->is_null()) {
    p["rounds_used"] = *used;
    p["max_rounds"] = copied(coverage, "rounds_max");
    p["rounds_exhausted"] = copied(coverage, "rounds_exhausted");
  } else {
    p["rounds_used"] = nullptr;
    p["max_rounds"] = nullptr;
    p["rounds_exhausted"] = nullptr;
    p["rounds_note"] = "no review_coverage row at this head; run jiv-agents review-coverage";
  }
  p["review_activity"] = terminal ? terminal_activity() : in.review_activity;
  p["dispatch_hold"] = in.dispatch_hold;
  p["merge_decision"] = in.merge_decision;
  Json blockers = ready_blockers(in.merge_decision);
  // Has to be read before the next line moves the list away.
  p["ready"] = blockers.empty();
  p["ready_blockers"] = std::move(blockers);
  if (const Json* waiver = read::member(in.merge_decision, "coverage_waiver"); waiver && !waiver->is_null())
    p["coverage_waiver"] = *waiver;

  ComposedStatus out;
  out.code = verdict.code;
  // The verdict line must stay at index 0. Builders that return a string use an empty one to say
  // there is no note, hence the checks before pushing.
  out.notes.push_back(verdict_line(p));
  rerun_recovery_note(p, out.notes);
  push_unsettled_notes(checks, verdict.word, out.notes);
  push_optional_review_notes(p, out.notes);
  if (auto n = recompute_note(p); !n.empty()) out.notes.push_back(std::move(n));
  push_coverage_notes(p, out.notes);
  failures_note(p, out.notes);
  push_lander_note(p, out.notes);
  if (auto n = incident_note(p); !n.empty()) out.notes.push_back(std::move(n));
  out.value = std::move(p);
  return out;
}

}  // namespace jiv::pr_status::compose
