/*
 * Pins down what compose_payload produces: which keys appear and in what order, the placeholders
 * of merged and closed PRs, the settled and ready rules, and the order of the notes. Each test
 * starts from the same open, green, mergeable input and changes only the pieces it is about. The
 * checks go through the public function alone, so the expected verdicts and exit codes also depend
 * on the check classification it calls.
 */
#include "pr_status/compose/compose.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::pr_status::compose {
namespace {

using json_text::Json;

// One finished, successful check is the smallest rollup that is both green and settled, since an
// empty one would be neither.
const char* kGreenRollup = R"([{"name":"build","status":"COMPLETED","conclusion":"SUCCESS"}])";

// The pieces not set here, such as `failures` and `platform_incident`, stay null and so count as
// not gathered. The coverage `head_sha` equals the view's head, which keeps the "coverage at" part
// out of the verdict line.
ComposeInputs open_green() {
  ComposeInputs in;
  in.pr = "12";
  in.view =
      Json::parse(std::string(R"({"state":"OPEN","headRefOid":"abc","mergeable":"MERGEABLE","statusCheckRollup":)") +
                  kGreenRollup + "}");
  in.rerun_recovery = Json::parse(R"({"recovered":false,"failed":[]})");
  in.optional_reviews =
      Json::parse(R"({"optional_reviews":[],"optional_reviews_unresolved":0,"optional_reviews_resolved_unchanged":0})");
  in.review_coverage = Json::parse(R"({"coverage":"covered","head_sha":"abc","stale_verdicts":[]})");
  in.review_activity = Json::parse(R"({"blocker":"","detail":"","hold":null})");
  in.merge_decision = Json::parse(R"({"blockers":[]})");
  in.merge_execution = Json::parse(R"({"state":"present"})");
  return in;
}

// Lists the keys in the order the object stores them, so comparing the result checks their order
// as well as their presence.
std::vector<std::string> keys(const Json& p) {
  std::vector<std::string> out;
  for (auto& [k, v] : p.items()) out.push_back(k);
  return out;
}

TEST(ComposePayload, OpenGreenKeysInOrder) {
  ComposeInputs in = open_green();
  in.branch_history = Json::parse(R"({"line":"h"})");
  // An empty array is not null, so the key is present, yet there is no entry to write a failure
  // note or a failing slot from.
  in.failures = Json::array();
  // Here an empty array does lead to a note, because incident_note only looks for null. That is
  // the note expected at the end of the list below.
  in.platform_incident = Json::array();
  // Without a `failed` member the composer falls back to an empty `recovered_failures` array.
  in.rerun_recovery = Json::parse(R"({"recovered":true})");
  in.merge_decision = Json::parse(R"({"blockers":[],"coverage_waiver":{"by":"x"}})");
  const ComposedStatus s = compose_payload(in);
  // `rounds_note` is in the list because the base coverage has no `rounds_used`; the three rounds
  // keys are then null but still present.
  EXPECT_EQ(keys(s.value), (std::vector<std::string>{"pr",
                                                     "head",
                                                     "verdict",
                                                     "settled",
                                                     "green",
                                                     "pr_state",
                                                     "mergeable",
                                                     "github_merge_state",
                                                     "checks",
                                                     "branch_history",
                                                     "failures",
                                                     "rerun_recovered",
                                                     "recovered_failures",
                                                     "platform_incident",
                                                     "optional_reviews",
                                                     "optional_reviews_unresolved",
                                                     "optional_reviews_resolved_unchanged",
                                                     "review_coverage",
                                                     "review_posture",
                                                     "merge_authority",
                                                     "merge_execution",
                                                     "rounds_used",
                                                     "max_rounds",
                                                     "rounds_exhausted",
                                                     "rounds_note",
                                                     "review_activity",
                                                     "dispatch_hold",
                                                     "merge_decision",
                                                     "ready",
                                                     "ready_blockers",
                                                     "coverage_waiver"}));
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.value["pr"], "12");
  EXPECT_EQ(s.value["settled"], true);
  EXPECT_EQ(s.value["ready"], true);
  EXPECT_EQ(s.value["recovered_failures"], Json::array());
  // Stops the test here if there are too few notes, since the lines below index into them.
  ASSERT_GE(s.notes.size(), 2u);
  // The head "abc" is shorter than the 12 characters shown and is printed whole. The history part
  // comes from `branch_history.line`.
  EXPECT_EQ(s.notes[0], "12 OPEN green settled mergeable ready @ abc history: h - no blockers");
  EXPECT_NE(s.notes[1].find("green on re-run"), std::string::npos);
  EXPECT_NE(s.notes.back().find("GitHub Actions incident"), std::string::npos);

  // Null pieces leave their optional keys out and their constant keys null.
  const ComposedStatus plain = compose_payload(open_green());
  for (const char* absent : {"branch_history", "failures", "platform_incident", "coverage_waiver"})
    EXPECT_FALSE(plain.value.contains(absent)) << absent;
  EXPECT_EQ(plain.value["rerun_recovered"], false);  // a boolean answer is carried either way
  // The first three are null because their input piece is null; `review_posture` is null because
  // the coverage piece has no such member.
  for (const char* null_key : {"github_merge_state", "merge_authority", "dispatch_hold", "review_posture"})
    EXPECT_TRUE(plain.value[null_key].is_null()) << null_key;
}

TEST(ComposePayload, TerminalPlaceholders) {
  // Mixed spellings show that the terminal test ignores case, while the `pr_state` expectation
  // shows that the spelling itself is kept.
  for (const char* state : {"MERGED", "merged", "Closed"}) {
    ComposeInputs in = open_green();
    in.view["state"] = state;
    // The verdict is green and the answer is a boolean, so being terminal is the only reason left
    // for `rerun_recovered` to be absent.
    in.rerun_recovery = Json::parse(R"({"recovered":true})");
    // These values must not reach the payload: the placeholder replaces the whole piece, so rounds
    // and posture come out null below.
    in.review_coverage = Json::parse(R"({"rounds_used":2,"review_posture":{"x":1}})");
    const Json p = compose_payload(in).value;
    EXPECT_EQ(p["pr_state"], state);
    EXPECT_EQ(p["green"], true);
    EXPECT_EQ(p["settled"], true);
    EXPECT_FALSE(p.contains("rerun_recovered")) << state;
    EXPECT_EQ(p["optional_reviews"], Json::array());
    EXPECT_EQ(p["optional_reviews_unresolved"], 0);
    EXPECT_EQ(p["optional_reviews_resolved_unchanged"], 0);
    // Comparing the dumped text fixes the key order and the exact note wording, which a comparison
    // of single members would not.
    EXPECT_EQ(
        p["review_coverage"].dump(),
        R"({"coverage":"not_asked","reviewed_count":0,"self_attested_count":0,"head_sha":null,"stale_verdicts":[],)"
        R"("note":"not asked: PR is terminal (merged or closed); this says nothing about coverage at merge time"})");
    EXPECT_EQ(
        p["review_activity"].dump(),
        R"({"blocker":"","detail":"","hold":null,"worktree":{"probed":false,"path":null,"dirty":null,"head":null,)"
        R"("note":"not asked: PR is terminal"}})");
    EXPECT_TRUE(p["merge_execution"].is_null());
    EXPECT_TRUE(p["review_posture"].is_null());
    EXPECT_TRUE(p["rounds_used"].is_null());
    EXPECT_TRUE(p.contains("rounds_note"));
  }
}

TEST(ComposePayload, SettledReadyRoundsAndOptionalReviews) {
  ComposeInputs in = open_green();
  // With no rollup there are no checks to count: the verdict is unknown, the code is 3 and a total
  // of 0 keeps the PR unsettled.
  in.view.erase("statusCheckRollup");
  ComposedStatus s = compose_payload(in);
  EXPECT_EQ(s.value["verdict"], "unknown");
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(s.value["settled"], false);

  // A red PR whose checks are all final is settled; the cancelled one is not.
  in = open_green();
  in.view["statusCheckRollup"] = Json::parse(R"([{"name":"a","status":"COMPLETED","conclusion":"FAILURE"}])");
  s = compose_payload(in);
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.value["settled"], true);
  // A cancelled check is COMPLETED like the failed one above, but it counts as unsettled, and the
  // note right after the verdict line says that it gave no result.
  in.view["statusCheckRollup"] = Json::parse(R"([{"name":"a","status":"COMPLETED","conclusion":"CANCELLED"}])");
  s = compose_payload(in);
  EXPECT_EQ(s.value["settled"], false);
  EXPECT_NE(s.notes[1].find("produced no result"), std::string::npos);

  struct Ready {
    Json decision;
    Json blockers;
  };
  // The first three rows give no usable list, so the placeholder code blocks. An empty array is a
  // real answer and means ready. In the last row only the entry with a text `code` is listed, so
  // three entries yield ["a"].
  for (const auto& r : std::vector<Ready>{
           {nullptr, Json::array({"merge_decision_unknown"})},
           {Json::object(), Json::array({"merge_decision_unknown"})},
           {Json::parse(R"({"blockers":"none"})"), Json::array({"merge_decision_unknown"})},
           {Json::parse(R"({"blockers":[]})"), Json::array()},
           {Json::parse(R"({"blockers":[{"code":"a"},{"detail":"x"},{"code":2}]})"), Json::array({"a"})},
       }) {
    in = open_green();
    in.merge_decision = r.decision;
    const Json p = compose_payload(in).value;
    EXPECT_EQ(p["ready_blockers"], r.blockers) << r.decision.dump();
    EXPECT_EQ(p["ready"], r.blockers.empty()) << r.decision.dump();
  }

  in = open_green();
  // An empty object stands for an answer without the expected members: the list reads "unknown"
  // and both counts are null.
  in.optional_reviews = Json::object();
  // The PR is open and green, but "yes" is not a boolean, so both recovery keys are left out.
  in.rerun_recovery = Json::parse(R"({"recovered":"yes"})");
  // Having `rounds_used` is enough to select the branch without `rounds_note`; the two missing
  // companions are copied as null.
  in.review_coverage = Json::parse(R"({"coverage":"covered","rounds_used":2})");
  const Json p = compose_payload(in).value;
  EXPECT_EQ(p["optional_reviews"], "unknown");
  EXPECT_TRUE(p["optional_reviews_unresolved"].is_null());
  EXPECT_TRUE(p["optional_reviews_resolved_unchanged"].is_null());
  EXPECT_FALSE(p.contains("rerun_recovered"));
  EXPECT_EQ(p["rounds_used"], 2);
  EXPECT_TRUE(p["max_rounds"].is_null());
  EXPECT_TRUE(p["rounds_exhausted"].is_null());
  EXPECT_FALSE(p.contains("rounds_note"));
  // The member exists and holds null, so it is copied and not turned into "unknown".
  in.optional_reviews = Json::parse(R"({"optional_reviews":null})");
  EXPECT_TRUE(compose_payload(in).value["optional_reviews"].is_null());
}

TEST(ComposePayload, NotesInOrder) {
  // One input that sets off many of the notes at once. The failed check makes the verdict red and
  // the queued one leaves it unsettled by 1; a red verdict also means there is no re-run note
  // between the first two lines.
  ComposeInputs in = open_green();
  in.view["statusCheckRollup"] =
      Json::parse(R"([{"name":"a","status":"COMPLETED","conclusion":"FAILURE"},{"name":"q","status":"QUEUED"}])");
  in.failures = Json::parse(R"([{"check":"a"}])");
  in.optional_reviews["optional_reviews_unresolved"] = 1;
  // The `recompute` text differs from "recomputed", so it gets its own note, ahead of the one
  // about missing coverage.
  in.review_coverage =
      Json::parse(R"({"coverage":"uncovered","head_sha":"abc","recompute":"recompute unavailable: x"})");
  in.platform_incident = Json::array();
  const auto notes = compose_payload(in).notes;
  std::vector<std::string> starts;
  // The first 24 characters are enough to tell the notes apart: "12 OPEN red unsettled(1)" is
  // exactly that long. Shorter notes, such as "note: a failed", are kept whole.
  for (const auto& n : notes) starts.push_back(n.substr(0, 24));
  EXPECT_EQ(starts,
            (std::vector<std::string>{"12 OPEN red unsettled(1)", "note: 1 check(s) are sti",
                                      "note: 1 optional review ", "note: coverage recompute",
                                      "note: review coverage un", "note: a failed", "note: GitHub Actions inc"}));
}

}  // namespace
}  // namespace jiv::pr_status::compose
