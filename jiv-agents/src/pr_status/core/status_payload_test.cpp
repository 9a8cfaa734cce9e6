#include "pr_status/core/status_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The PR read through the `gh` stand-in; every other neighbour an in-process
// stand-in that records what it was asked, in order.
struct StatusPayload : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  std::optional<testing::EnvScope> env;
  pr_status_facts::RealGhProbe real;
  // Must stay declared after `real`, because members are initialised in declaration order and this
  // one is built from it.
  pr_status_facts::CountingProbe probe{real};
  std::vector<std::string> asked;
  // Overwritten by each run, so they show only the latest request.
  Json preview_request, blocker_answer_request;
  // Kept as text, not JSON, because the facts door answers in text; that lets a test return
  // something unparsable.
  std::string blocker_answer = R"({"blockers":[]})";
  std::string history_answer = R"({"line":"main was red too"})";
  // Names no blockers on purpose, which lets the open green case check that an undecided receipt
  // does not read as ready.
  Json receipt = Json::object({{"outcome", "unknown"}, {"detail", "not decided"}});
  PayloadSeams seams;

  void SetUp() override {
    fs::create_directories(dir);
    // The scope is held in a member so that it lasts for the whole test and not just for SetUp.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
    // Defaults for a head with no runs, statuses or checks; tests answer the same words again to
    // change them.
    gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "[]");
    status(R"({"statuses":[]})");
    checks("[]");
    seams.optional_reviews = [this](const fs::path&, std::uint64_t) {
      asked.push_back("optional_reviews");
      // The 2 differs from the zero a terminal PR gets, so it proves that this answer reached the
      // preview request.
      return Json::object({{"optional_reviews", Json::array()}, {"optional_reviews_unresolved", 2}});
    };
    seams.review_lane = [this](const fs::path&, std::uint64_t) {
      asked.push_back("review_lane");
      return true;
    };
    seams.review_coverage = [this](const fs::path&, std::uint64_t, const std::optional<std::string>& head, bool lane) {
      // Records both arguments: "-" would mean that no head was passed, and "code" shows that the
      // lane's answer was handed on.
      asked.push_back("coverage " + head.value_or("-") + (lane ? " code" : " docs"));
      return Json::object({{"coverage", "covered"}});
    };
    seams.hold_verdict = [this](const fs::path&, std::uint64_t, const Json&) {
      asked.push_back("hold");
      return gate_probes::HoldVerdict{gate_probes::HoldVerdict::Kind::clear, ""};
    };
    seams.review_activity = [this](const fs::path&, const std::string& branch, const std::string& head) {
      asked.push_back("activity " + branch + " " + head);
      // The preview request joins the two members into "review_hold: held by s1".
      return Json::object({{"blocker", "review_hold"}, {"detail", "held by s1"}});
    };
    seams.facts = [this](std::string_view op, const Json& request) {
      asked.push_back(std::string(op));
      if (op == "status-merge-blocker") {
        blocker_answer_request = request;
        return blocker_answer;
      }
      // Any operation other than the merge blocker gets the history answer, so a new operation
      // needs its own branch here.
      return history_answer;
    };
    seams.rerun_recovery = [this](const fs::path&, const std::string&, const std::string&, const std::optional<Json>&) {
      asked.push_back("rerun");
      // Says true where the prior payloads of the carry-over test say false, so the result shows
      // which source was used.
      return Json::object({{"recovered", true}, {"failed", Json::array({"build"})}});
    };
    seams.preview_receipt = [this](const Json& request) {
      asked.push_back("preview");
      preview_request = request;
      return receipt;
    };
    seams.platform_incident = [this] {
      asked.push_back("incident");
      return Json::object({{"name", "Actions degraded"}});
    };
    seams.merge_authority = [this](const fs::path&) {
      asked.push_back("authority");
      return Json::object({{"config_auto_merge_enabled", false}});
    };
    seams.merge_execution = [this](const fs::path&, std::uint64_t) {
      asked.push_back("execution");
      return Json::object({{"state", "unknown"}});
    };
  }
  void gh(std::string words, const std::string& out, const std::string& err = "", int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, err, exit);
  }
  void status(const std::string& out) { gh("api repos/o/r/commits/abc/status", out); }
  void checks(const std::string& runs) {
    // The total is computed from the given array, so that the single page answered here is
    // consistent: kGreen gives a total_count of 1.
    gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=1",
       R"({"total_count":)" + std::to_string(Json::parse(runs).size()) + R"(,"check_runs":)" + runs + "}");
  }
  // Both parameters are spliced in as raw JSON, so a text merge state needs its own quotes while
  // `null` stays a real null. The head "abc" and number 4 must match the fixture paths and the
  // number that run passes.
  static Json pull(const std::string& state_members, const std::string& merge_state = R"("clean")") {
    return Json::parse(R"({"number":4,)" + state_members + R"(,"head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},
                           "mergeable":true,"mergeable_state":)" + merge_state + R"(,"html_url":"u","body":"b"})");
  }
  // `pulled` always arrives as a filled optional, so a null Json is a prefetched value of null and
  // not an absent one.
  compose::ComposedStatus run(const Json& pulled, const Json& prior = Json(),
                              std::optional<gate_probes::HoldVerdict> hold = std::nullopt) {
    return status_payload(probe, dir, 4, prior, "o/r", pulled, std::move(hold), seams);
  }
  static std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
    return out;
  }
};

// Exactly one check, which is the total that the carry-over cases compare with.
const char* kGreen = R"([{"name":"test","status":"completed","conclusion":"success"}])";

// The null pull sends the read to `gh`, which answers with a 404; an empty `asked` proves that the
// flow stopped there.
TEST_F(StatusPayload, AFailedReadAnswersOnlyTheErrorPayload) {
  gh("api repos/o/r/pulls/4", "", "gh: Not Found (HTTP 404)", 1);
  auto got = run(Json());
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(got.value.value("pr", ""), "4");
  EXPECT_TRUE(asked.empty()) << joined(asked);
}

// Only the preview and the authority are asked. Facts that were skipped show up in two ways:
// execution and merge state as null members, rerun and failures as no members at all.
TEST_F(StatusPayload, AMergedPrTakesThePlaceholdersAndStillAsksPreviewAndAuthority) {
  checks(kGreen);
  auto got = run(pull(R"("state":"closed","merged":true,"merged_at":"2026-01-01T00:00:00Z")"));
  EXPECT_EQ(joined(asked), "preview | authority");
  EXPECT_EQ(got.value["review_coverage"].value("coverage", ""), "not_asked");
  EXPECT_EQ(got.value["optional_reviews"], Json::array());
  EXPECT_TRUE(got.value["merge_execution"].is_null());
  EXPECT_TRUE(got.value["github_merge_state"].is_null());
  EXPECT_FALSE(got.value.contains("rerun_recovered"));
  EXPECT_FALSE(got.value.contains("failures"));
  // A terminal PR has no hold verdict and no review hold in its preview.
  EXPECT_FALSE(preview_request.contains("dispatch_hold_reason"));
  EXPECT_FALSE(preview_request.contains("review_hold_reason"));
  EXPECT_EQ(preview_request.value("effect", ""), "preview");
}

TEST_F(StatusPayload, AClosedRedPrStillSaysWhichChecksFailed) {
  // The red comes from a commit status instead of a check run, so this also covers the other
  // source of the rollup.
  status(R"({"statuses":[{"context":"lint","state":"failure","created_at":"t","target_url":"https://ci.example/1"}]})");
  auto got = run(pull(R"("state":"closed","merged":false,"merged_at":null)"));
  EXPECT_EQ(got.value.value("verdict", ""), "red");
  ASSERT_TRUE(got.value["failures"].is_array());
  ASSERT_EQ(got.value["failures"].size(), 1u);
  // Collecting the failures does not go through the seams, so they leave no trace in this record.
  EXPECT_EQ(joined(asked), "preview | authority");
}

TEST_F(StatusPayload, AnOpenGreenPrAsksEachFactInOrderAndIsNotReadyWithoutADecision) {
  checks(kGreen);
  auto got = run(pull(R"("state":"open")"));
  // Pins the order as well as the set. Incident and branch history are missing because the only
  // check succeeded.
  EXPECT_EQ(joined(asked),
            "optional_reviews | review_lane | coverage abc code | hold | activity feat abc | status-merge-blocker | "
            "rerun | preview | authority | execution");
  EXPECT_EQ(blocker_answer_request.value("op", ""), "status-merge-blocker");
  EXPECT_EQ(preview_request["rerun_recovered"], true);
  EXPECT_EQ(preview_request["optional_reviews_unresolved"], 2);
  EXPECT_TRUE(preview_request["dispatch_hold_reason"].is_null());  // clear
  EXPECT_EQ(preview_request.value("review_hold_reason", ""), "review_hold: held by s1");
  EXPECT_EQ(preview_request.value("covered_head", ""), "abc");
  EXPECT_TRUE(preview_request.contains("facts"));
  EXPECT_EQ(got.value["rerun_recovered"], true);
  // The receipt listed no blockers: the payload reads as not ready, never as mergeable.
  EXPECT_EQ(got.value["ready"], false);
  ASSERT_EQ(got.value["merge_decision"]["blockers"].size(), 1u);
  EXPECT_EQ(got.value["merge_decision"]["blockers"][0].value("code", ""), "merge_decision_unknown");
  EXPECT_EQ(got.value["merge_decision"]["blockers"][0].value("detail", ""), "not decided");
}

TEST_F(StatusPayload, TheRerunIsCarriedOverOnlyForTheSameHeadVerdictAndTotal) {
  checks(kGreen);
  // The first prior matches in everything and is reused; each of the others differs in one point,
  // namely total, head or verdict, and must lead to a new read.
  struct Case {
    const char* prior;
    bool asked_again;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"verdict":"green","head":"abc","rerun_recovered":false,"checks":{"total":1}})", false},
           {R"({"verdict":"green","head":"abc","rerun_recovered":false,"checks":{"total":2}})", true},
           {R"({"verdict":"green","head":"def","rerun_recovered":false,"checks":{"total":1}})", true},
           {R"({"verdict":"red","head":"abc","rerun_recovered":false,"checks":{"total":1}})", true},
       }) {
    asked.clear();
    auto got = run(pull(R"("state":"open")"), Json::parse(c.prior));
    const bool again = std::find(asked.begin(), asked.end(), "rerun") != asked.end();
    EXPECT_EQ(again, c.asked_again) << c.prior;
    // One flag serves as both expectations: a reused prior gives its false, a new read gives the
    // seam's true.
    EXPECT_EQ(got.value["rerun_recovered"], c.asked_again) << c.prior;
  }
}

TEST_F(StatusPayload, AGivenHoldIsUsedAndAnUnreadableOneIsLeftOutOfThePreview) {
  checks(kGreen);
  using K = gate_probes::HoldVerdict::Kind;
  auto held = run(pull(R"("state":"open")"), Json(), gate_probes::HoldVerdict{K::held, "frozen for release"});
  // A hold passed in replaces the question, so the seam must not have been called.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "hold"), 0);
  EXPECT_EQ(held.value["dispatch_hold"], "frozen for release");
  EXPECT_EQ(preview_request.value("dispatch_hold_reason", ""), "frozen for release");
  auto unreadable = run(pull(R"("state":"open")"), Json(), gate_probes::HoldVerdict{K::unreadable, "no probe"});
  EXPECT_TRUE(unreadable.value["dispatch_hold"].is_null());
  // The member has to be absent, not null, since null is what a clear hold sends.
  EXPECT_FALSE(preview_request.contains("dispatch_hold_reason"));
}

TEST_F(StatusPayload, TheMergeBlockerFallsBackOnAnAnswerThatIsNotJsonAndIsNotAskedWithoutAState) {
  checks(kGreen);
  blocker_answer = "not json";
  auto got = run(pull(R"("state":"open")"));
  // The unparsable answer turns into one named blocker, so a broken read cannot pass for a PR
  // without blockers.
  EXPECT_EQ(got.value["github_merge_state"]["blockers"], Json::array({"github_merge_state_unknown"}));
  EXPECT_EQ(preview_request["github_blockers"], Json::array({"github_merge_state_unknown"}));
  asked.clear();
  // With a null merge state the question is not asked, and the bad answer still set above has no
  // effect on the blocker list.
  run(pull(R"("state":"open")", "null"));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "status-merge-blocker"), 0) << joined(asked);
  EXPECT_EQ(preview_request["github_blockers"], Json::array());
}

TEST_F(StatusPayload, CancelledChecksAloneAskTheIncidentFeedAndATimeOutTheBranchHistory) {
  // The incident feed needs a cancelled check and none still running or failed otherwise:
  // cancelled beside success asks it, cancelled beside in_progress does not. The history is asked
  // for cancelled and timed out checks but not for a plain failure.
  struct Case {
    const char* runs;
    bool incident, history;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"name":"a","status":"completed","conclusion":"cancelled"},
                {"name":"b","status":"completed","conclusion":"success"}])", true, true},
           {R"([{"name":"a","status":"completed","conclusion":"cancelled"},
                {"name":"b","status":"in_progress","conclusion":null}])", false, true},
           {R"([{"name":"a","status":"completed","conclusion":"timed_out"}])", false, true},
           {R"([{"name":"a","status":"completed","conclusion":"failure"}])", false, false},
       }) {
    checks(c.runs);
    asked.clear();
    // The null merge state keeps the merge blocker question out of these runs.
    auto got = run(pull(R"("state":"open")", "null"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "incident"), c.incident ? 1 : 0) << c.runs;
    EXPECT_EQ(got.value.contains("platform_incident"), c.incident) << c.runs;
    // Red in all four cases, so the verdict alone cannot explain which of the two questions is
    // asked.
    EXPECT_EQ(got.value.value("verdict", ""), "red") << c.runs;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "status-branch-history"), c.history ? 1 : 0) << c.runs;
    EXPECT_EQ(got.value.contains("branch_history"), c.history) << c.runs;
  }
}

}  // namespace
}  // namespace jiv::pr_status
