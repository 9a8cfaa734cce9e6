/*
 * Checks the note builders against literal JSON payloads, comparing whole strings where the
 * wording matters and counts or fragments elsewhere. Most tests walk a table of inputs and
 * expected results, with a fresh vector for each case because the builders append. The expected
 * texts are written out again here and not shared with the builders, so a change of wording has to
 * be made in both places.
 */
#include "pr_status/compose/payload_notes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::pr_status::compose {
namespace {

using json_text::Json;
using Notes = std::vector<std::string>;

// The count and the names are passed apart, so a wrong number and a wrong list each break the
// comparison.
std::string absent_note(int n, const std::string& names, const std::string& verdict) {
  return "note: " + std::to_string(n) + " check(s) produced no result (cancelled or stale): " + names +
         ". The verdict is " + verdict +
         ", and settled stays false because a cancelled run is an ABSENT result, not a terminal one. Push again or "
         "rerun the workflow. Do not read this PR as decided.";
}
std::string running_note(int n, const std::string& names, const std::string& verdict) {
  return "note: " + std::to_string(n) + " check(s) are still queued or running: " + names + ". The verdict is " +
         verdict +
         ", and settled stays false until every latest run finishes. Wait for the run to finish. Do not start "
         "a new one.";
}

TEST(PayloadNotes, UnsettledChecks) {
  struct Case {
    const char* checks;
    Notes want;
  };
  // In the first case c was cancelled and its note comes before the running one, although q1
  // stands earlier in the input; the settled check ok is not named at all. In the second, the
  // first check has neither name nor context and reads "?", and the other has no status, which
  // counts as no result whatever its state says.
  for (const auto& c : std::vector<Case>{
           {R"([{"name":"q1","status":"QUEUED"},{"name":"c","status":"COMPLETED","conclusion":"CANCELLED"},
                {"name":"q2","status":"in_progress"},{"name":"ok","status":"COMPLETED","conclusion":"SUCCESS"}])",
            {absent_note(1, "c", "pending"), running_note(2, "q1, q2", "pending")}},
           {R"([{"status":"completed","conclusion":"STALE"},{"name":"","context":"ci/lint","state":"PENDING"}])",
            {absent_note(2, "?, ci/lint", "pending")}},
           {R"([{"name":"q","status":"QUEUED"}])", {running_note(1, "q", "pending")}},
           {R"([{"name":"ok","status":"COMPLETED","conclusion":"SUCCESS"}])", {}},
           // An older run left in the rollup is named like any other.
           {R"([{"name":"b","status":"QUEUED"},{"name":"b","status":"QUEUED"}])", {running_note(2, "b, b", "pending")}},
       }) {
    Notes got;
    // The verdict is only inserted into the text, so one fixed value serves all the cases.
    push_unsettled_notes(Json::parse(c.checks), "pending", got);
    EXPECT_EQ(got, c.want) << c.checks;
  }
}

TEST(PayloadNotes, OptionalReviews) {
  // Zero, null, negative and text counts each give no note. Only the last payload has two positive
  // counts, and it gives one note for each.
  for (const auto& [payload, count] : std::vector<std::pair<const char*, std::size_t>>{
           {R"({"optional_reviews_unresolved":0})", 0},
           {R"({"optional_reviews_unresolved":null,"optional_reviews_resolved_unchanged":-1})", 0},
           {R"({"optional_reviews_unresolved":"2"})", 0},
           {R"({"optional_reviews_unresolved":2,"optional_reviews_resolved_unchanged":1})", 2},
       }) {
    Notes got;
    push_optional_review_notes(Json::parse(payload), got);
    EXPECT_EQ(got.size(), count) << payload;
  }
  // The table above checks only how many notes there are; this part fixes their wording and their
  // order, unresolved before resolved.
  Notes got;
  push_optional_review_notes(
      Json::parse(R"({"optional_reviews_unresolved":2,"optional_reviews_resolved_unchanged":1})"), got);
  // The query has single braces here where the format string doubles them, so a lost or extra
  // escape shows up as a difference.
  EXPECT_EQ(
      got[0],
      "note: 2 optional review finding(s) unresolved, so ready stays false. A REPLY DOES NOT RESOLVE A THREAD. Fix "
      "each one, or answer it in-thread, then resolve the thread explicitly: the \"Resolve conversation\" button, "
      "or `gh api graphql -f query='mutation($t: ID!){resolveReviewThread(input:{threadId: "
      "$t}){thread{isResolved}}}' -F t=<threadId>` (thread ids come from `reviewThreads` on the pullRequest).");
  EXPECT_EQ(got[1],
            "note: 1 optional review thread(s) resolved while the original diff line remains current; this does not "
            "block ready. Verify the explicit resolution rationale before merge.");
}

TEST(PayloadNotes, CoverageSummaryAndStaleVerdicts) {
  const std::string tail = ", whose code no longer matches HEAD - that verdict does not count. Ask it to re-read.";
  struct Case {
    const char* coverage;
    Notes want;
  };
  // The first case leaves out a self-attested count of 0. The next two, with no head commit and no
  // stale verdict or with no object at all, give nothing. In the fourth the name 7 is not text and
  // reads as empty, hence the two spaces in "note:  ()", and a verdict without a sha gets "an
  // unknown commit". In the last a missing coverage text also leaves two spaces, and the null
  // reviewed count takes the passed count with it.
  for (
      const auto& c : std::vector<Case>{
          {R"({"head_sha":"abcdef0123456789","coverage":"covered","reviewed_count":3,"passed_count":2,"self_attested_count":0})",
           {"note: review coverage covered (3 reviewed, 2 passed) computed at abcdef01"}},
          {R"({"coverage":"covered","stale_verdicts":[]})", {}},
          {R"("not an object")", {}},
          {R"({"coverage":"uncovered","reviewed_count":"3","self_attested_count":1,
                "stale_verdicts":[{"name":"codex","producer":"github_app","reviewed_sha":"0123456789"},
                                  {"name":7,"reviewed_sha":"abcde"},{"name":"x","producer":"local_attestation"}]})",
           {"note: review coverage uncovered (\"3\" reviewed, 1 self-attested)",
            "note: codex (github_app) reviewed 01234567" + tail, "note:  () reviewed abcde" + tail,
            "note: x (local_attestation) reviewed an unknown commit" + tail}},
          {R"({"head_sha":"ab","reviewed_count":null,"passed_count":1})", {"note: review coverage  computed at ab"}},
      }) {
    Notes got;
    // The case text is only the value of review_coverage, which lets a bare string serve as the
    // non-object input.
    push_coverage_notes(Json::object({{"review_coverage", Json::parse(c.coverage)}}), got);
    EXPECT_EQ(got, c.want) << c.coverage;
  }
}

TEST(PayloadNotes, LanderNeedsEveryCondition) {
  // Meets every condition of the note; the cases further down each change one key of a copy of it.
  const Json ready = Json::parse(
      R"({"pr":"42","pr_state":"OPEN","verdict":"green","ready":true,"settled":true,"mergeable":"MERGEABLE",
          "merge_execution":{"state":"absent","claim_state":"stale","node_id":"n-1"}})");
  Notes got;
  push_lander_note(ready, got);
  EXPECT_EQ(got,
            (Notes{"note: finished PR has no lander: ready with zero blockers, green and settled, but node n-1 claim "
                   "reads stale (no live holder) and no do row records a merge grant, so nothing will merge it. Land "
                   "it with `jiv do pr merge 42` or restart the worker with `jiv do target start n-1`."}));
  // Covers the other accepted claim state, "free", together with both fallbacks: no node_id and a
  // pr that is a number each print as "?".
  Json no_node = ready;
  no_node["merge_execution"] = Json::parse(R"({"state":"absent","claim_state":"free"})");
  no_node["pr"] = 42;
  // Needed because the builder appends; with the earlier note still in place the size below would
  // be 2.
  got.clear();
  push_lander_note(no_node, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("but node ? claim reads free"), std::string::npos);
  EXPECT_NE(got[0].find("`jiv do pr merge ?` or restart the worker with `jiv do target start ?`"), std::string::npos);
  // Each row replaces one top-level key and must silence the note by itself. The "open" row shows
  // that letter case counts. The three merge_execution rows swap the whole value: one is not
  // absent, one has a live claim and one is null.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"ready", false},
           {"settled", false},
           {"verdict", "red"},
           {"pr_state", "open"},
           {"mergeable", "UNKNOWN"},
           {"merge_execution", Json::parse(R"({"state":"present","claim_state":"stale"})")},
           {"merge_execution", Json::parse(R"({"state":"absent","claim_state":"live"})")},
           {"merge_execution", nullptr}}) {
    Json p = ready;
    p[key] = value;
    Notes none;
    push_lander_note(p, none);
    EXPECT_TRUE(none.empty()) << key << "=" << value.dump();
  }
}

}  // namespace
}  // namespace jiv::pr_status::compose
