/*
 * Checks the request builders and answer readers on literal JSON, without any process or network.
 * Requests are compared as dumped text, which pins the order of their keys as well as their
 * values; smaller variations are checked key by key. Several tests start from one good input and
 * then spoil a single part of it, so a failure points to the rule that part belongs to.
 */
#include "pr_status/core/status_requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::pr_status::requests {
namespace {

using json_text::Json;

// Covers both directions of the merge blocker exchange: what is sent for a partial view, and what
// becomes of a good, an odd and an unparseable answer.
TEST(StatusRequests, MergeBlockerRequestAndAnswer) {
  const Json view =
      Json::parse(R"({"mergeStateStatus":"BLOCKED","statusCheckRollup":[{"context":"review-coverage"}],"extra":1})");
  // Absent view fields must appear as null rather than be left out, and the unrelated `extra` must
  // not be passed on.
  EXPECT_EQ(merge_blocker_request("/r", 5, view).dump(),
            R"({"op":"status-merge-blocker","cwd":"/r","pr":5,"mergeStateStatus":"BLOCKED","baseRefName":null,)"
            R"("mergeable":null,"rollup":[{"context":"review-coverage"}]})");
  // An empty view still yields a list for the rollup.
  EXPECT_EQ(merge_blocker_request("/r", 5, Json::object())["rollup"], Json::array());
  EXPECT_EQ(merge_blocker_fact(R"({"blockers":["x"]})").dump(), R"({"blockers":["x"]})");
  EXPECT_EQ(merge_blocker_fact("[1]").dump(), "[1]");  // any parsed shape is the fact
  const Json bad = merge_blocker_fact("not json");
  EXPECT_EQ(bad["blockers"], Json::array({"github_merge_state_unknown"}));
  // The parser's wording is not pinned, only that some message is there to explain the unknown
  // state.
  ASSERT_TRUE(bad["source"].is_string());
  EXPECT_FALSE(bad["source"].get<std::string>().empty());
}

// Covers when the history is asked for, what the request holds and which answers are accepted.
TEST(StatusRequests, BranchHistory) {
  struct Case {
    const char* verdict;
    bool terminal;
    const char* latest;
    bool wanted;
  };
  // The second row shows that case does not matter, the third that `state` serves when there is no
  // `conclusion`. Rows four and five hold a cancelled check, yet a terminal PR or a green verdict
  // overrides it.
  for (const auto& c : std::vector<Case>{
           {"red", false, R"([{"name":"a","conclusion":"FAILURE"}])", false},
           {"red", false, R"([{"name":"a","conclusion":"timed_out"}])", true},
           {"red", false, R"([{"context":"a","state":"CANCELLED"}])", true},
           {"red", true, R"([{"name":"a","conclusion":"CANCELLED"}])", false},
           {"green", false, R"([{"name":"a","conclusion":"CANCELLED"}])", false},
           {"red", false, "[]", false},
       }) {
    EXPECT_EQ(wants_branch_history(c.verdict, c.terminal, Json::parse(c.latest)), c.wanted) << c.latest;
  }
  const Json view = Json::parse(R"({"headRefName":"topic"})");
  // The prior history is passed on whole, and missing workflow runs become an empty list.
  EXPECT_EQ(branch_history_request("/r", view, Json::array(), Json::parse(R"({"branch_history":{"line":"l"}})")).dump(),
            R"({"op":"status-branch-history","cwd":"/r","branch":"topic","rollup":[],"workflow_runs":[],)"
            R"("prior":{"line":"l"}})");
  // A null prior payload must be accepted, as there may be no earlier status to carry from.
  EXPECT_TRUE(branch_history_request("/r", Json::object(), Json::array(), nullptr)["prior"].is_null());
  // The next three answers fail differently, by an empty `line`, a numeric one and text that is no
  // JSON, but give the same null.
  EXPECT_TRUE(accepted_branch_history(R"({"line":""})").is_null());
  EXPECT_TRUE(accepted_branch_history(R"({"line":3})").is_null());
  EXPECT_TRUE(accepted_branch_history("nope").is_null());
  // An accepted answer keeps its other keys, here `n`.
  EXPECT_EQ(accepted_branch_history(R"({"line":"x","n":2})").dump(), R"({"line":"x","n":2})");
}

// Starts from a prior payload that may be carried over, then breaks one condition at a time.
TEST(StatusRequests, RerunCarriedOver) {
  const Json prior = Json::parse(
      R"({"verdict":"green","head":"h","checks":{"total":7},"rerun_recovered":true,"recovered_failures":["b"]})");
  const Json seven = Json::parse(R"({"total":7})");
  const Json eight = Json::parse(R"({"total":8})");
  EXPECT_EQ(carried_rerun(prior, "h", seven)->dump(), R"({"recovered":true,"failed":["b"]})");
  EXPECT_FALSE(carried_rerun(prior, "h", eight));
  EXPECT_FALSE(carried_rerun(prior, "h2", seven));
  // Copies are altered so that `prior` stays valid for the later cases.
  Json red = prior;
  red["verdict"] = "red";
  EXPECT_FALSE(carried_rerun(red, "h", seven));
  Json never = prior;
  // Without the key no recovery was recorded, which is different from a recorded value of the
  // wrong type below.
  never.erase("rerun_recovered");
  EXPECT_FALSE(carried_rerun(never, "h", seven));
  Json text = prior;
  // A value that is not a boolean still counts as recorded but reads as false, and the erased
  // failures become [].
  text["rerun_recovered"] = "yes";
  text.erase("recovered_failures");
  EXPECT_EQ(carried_rerun(text, "h", seven)->dump(), R"({"recovered":false,"failed":[]})");
  Json no_checks = prior;
  no_checks.erase("checks");
  // An absent total does not equal 7, so the carry-over is refused.
  EXPECT_FALSE(carried_rerun(no_checks, "h", seven));
  EXPECT_TRUE(carried_rerun(no_checks, "h", Json::object()));  // both totals absent
  // A total given as text reads as absent, which matches the absent prior total.
  EXPECT_TRUE(carried_rerun(no_checks, "h", Json::parse(R"({"total":"7"})")));
}

// Walks one set of inputs through the states that add, empty or remove the conditional keys, then
// checks receipts. The steps build on each other, so their order matters.
TEST(StatusRequests, PreviewRequestAndReceipt) {
  PreviewInputs in;
  in.cwd = "/r";
  in.pr = 3;
  in.verdict = "green";
  in.counts = Json::parse(R"({"total":1})");
  in.head = "h";
  in.merge_blocker = nullptr;
  // With nearly everything unset, `facts` and `dispatch_hold_reason` are missing altogether, while
  // the other unread pieces show as null or [].
  EXPECT_EQ(preview_request(in).dump(),
            R"({"cwd":"/r","pr":3,"effect":"preview","verdict":"green","counts":{"total":1},"rerun_recovered":null,)"
            R"("optional_reviews_unresolved":null,"github_blockers":[],"covered_head":"h","review_hold_reason":null})");
  // A recovery exists but its flag is text, so the result must be false and not null.
  in.rerun = Json::parse(R"({"recovered":"x"})");
  in.optional_reviews = Json::parse(R"({"optional_reviews_unresolved":2})");
  in.merge_blocker = Json::parse(R"({"blockers":["b"]})");
  in.hold_reason = std::optional<std::string>("held by x");
  // The empty body is deliberate: it must not keep `facts` out.
  in.view = Json::parse(R"({"html_url":"https://x","body":""})");
  in.review_activity = Json::parse(R"({"blocker":"review_hold","detail":"held"})");
  const Json full = preview_request(in);
  EXPECT_EQ(full["rerun_recovered"], false);
  EXPECT_EQ(full["optional_reviews_unresolved"], 2);
  EXPECT_EQ(full["github_blockers"], Json::array({"b"}));
  EXPECT_EQ(full["dispatch_hold_reason"], "held by x");
  EXPECT_EQ(full["facts"], in.view);
  EXPECT_EQ(full["review_hold_reason"], "review_hold: held");
  // This sets the outer optional to an empty inner one, meaning asked and clear, so the key must
  // be there with null.
  in.hold_reason = std::optional<std::string>();
  in.review_activity = Json::parse(R"({"blocker":"","detail":"held"})");
  in.view = Json::parse(R"({"html_url":"","body":"b"})");
  const Json clear = preview_request(in);
  EXPECT_TRUE(clear["dispatch_hold_reason"].is_null());
  EXPECT_TRUE(clear.contains("dispatch_hold_reason"));
  EXPECT_FALSE(clear.contains("facts"));
  EXPECT_TRUE(clear["review_hold_reason"].is_null());
  in.review_activity = Json::parse(R"({"blocker":"b"})");
  EXPECT_EQ(preview_request(in)["review_hold_reason"], "b");
  // The hold reason and the blocker are still set here, so only the terminal flag can remove both
  // keys.
  in.terminal = true;
  const Json terminal = preview_request(in);
  EXPECT_FALSE(terminal.contains("dispatch_hold_reason"));
  EXPECT_FALSE(terminal.contains("review_hold_reason"));
  in.terminal = false;
  // Resetting the outer optional drops the key, unlike the empty inner value tested above.
  in.hold_reason.reset();  // unreadable
  EXPECT_FALSE(preview_request(in).contains("dispatch_hold_reason"));

  struct Receipt {
    Json receipt;
    std::string blockers;
  };
  // An empty `detail` is kept as given, and the fallback sentence appears only when there is none.
  // A `blockers` of the wrong type is replaced, but an empty list survives.
  for (const auto& r : std::vector<Receipt>{
           {Json::parse(R"({"outcome":"unknown","detail":""})"),
            R"([{"code":"merge_decision_unknown","class":"unknown","detail":""}])"},
           {Json::object(),
            R"([{"code":"merge_decision_unknown","class":"unknown","detail":"authorized-merge receipt unreadable"}])"},
           {Json::parse(R"({"blockers":"x","detail":"d"})"),
            R"([{"code":"merge_decision_unknown","class":"unknown","detail":"d"}])"},
           {Json::parse(R"({"blockers":[]})"), "[]"},
       }) {
    // The repair works in place, so a copy is passed and the failure message can still print the
    // input.
    Json receipt = r.receipt;
    repair_receipt(receipt);
    EXPECT_EQ(receipt["blockers"].dump(), r.blockers) << r.receipt.dump();
  }
}

// Success and neutral results may stand beside a cancelled check; a running or failed one may not,
// and without a cancellation the answer is no.
TEST(StatusRequests, IncidentTrigger) {
  for (
      const auto& [latest, wanted] : std::vector<std::pair<const char*, bool>>{
          {R"([{"name":"a","status":"COMPLETED","conclusion":"CANCELLED"},{"name":"b","status":"COMPLETED","conclusion":"SUCCESS"}])",
           true},
          {R"([{"name":"a","status":"COMPLETED","conclusion":"CANCELLED"},{"name":"b","status":"IN_PROGRESS"}])",
           false},
          {R"([{"name":"b","status":"COMPLETED","conclusion":"SUCCESS"}])", false},
          {R"([{"name":"a","status":"COMPLETED","conclusion":"CANCELLED"},{"name":"b","status":"COMPLETED","conclusion":"NEUTRAL"}])",
           true},
          {R"([{"name":"a","status":"COMPLETED","conclusion":"CANCELLED"},{"name":"b","status":"COMPLETED","conclusion":"FAILURE"}])",
           false},
          {"[]", false},
      }) {
    EXPECT_EQ(incident_wanted(Json::parse(latest)), wanted) << latest;
  }
}

}  // namespace
}  // namespace jiv::pr_status::requests
