/*
 * Runs read_pr against canned gh replies and checks the finished view, the paging, the state words
 * and the error texts. SetUp points the environment at the fake gh and stores empty workflow-run
 * and status lists, so a test sets only the replies it cares about. The table tests store new
 * replies under the same words for each case and count on the later one being served. The fake's
 * call log shows which requests were made, and some tests assert that a request is absent from it.
 */
#include "pr_status/core/read_pr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `gh` stand-in on the search path, answering each argv from a fixture.
struct ReadPr : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path dir = testing::tree() / "repo";
  // Optional because the scope is opened only in SetUp; as a member it lasts through the test
  // body.
  std::optional<testing::EnvScope> env;
  pr_status_facts::RealGhProbe real;
  // Has to be declared after `real`, because members are initialised in declaration order and this
  // one is built from it.
  pr_status_facts::CountingProbe probe{real};
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
    // Every successful read asks for workflow runs and statuses, so both need an answer even in
    // tests that are about something else.
    runs("[]");
    status(R"({"statuses":[]})");
  }
  // `words` is the argument list joined by spaces and has to match what the code passes, query
  // string included.
  void gh(std::string words, const std::string& out, const std::string& err = "", int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, err, exit);
  }
  void pull(const std::string& out) { gh("api repos/o/r/pulls/4", out); }
  // With --paginate and --slurp gh returns an array of pages, so a reply here is a list of objects
  // that each hold `workflow_runs`, and "[]" means no pages.
  void runs(const std::string& out) { gh("api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", out); }
  void status(const std::string& out) { gh("api repos/o/r/commits/abc/status", out); }
  void page(int n, const std::string& out) {
    gh("api repos/o/r/commits/abc/check-runs?per_page=100&page=" + std::to_string(n), out);
  }
  // Builds one page of `n` check runs named from `from` upwards: checks(200, 50, 250) holds c200
  // to c249 and claims 250 in total. Without a total the total_count key is left out, not set to
  // null.
  static std::string checks(int from, int n, std::optional<int> total) {
    Json runs = Json::array();
    for (int i = 0; i < n; ++i) runs.push_back(Json::object({{"name", "c" + std::to_string(from + i)}}));
    Json doc = Json::object({{"check_runs", runs}});
    if (total) doc["total_count"] = *total;
    return doc.dump();
  }
  // The log covers the whole test so far, so a search in it spans the earlier reads as well.
  std::string calls() const { return testing::read_file(fake / "calls.jsonl"); }
};

// The head sha "abc" is the one built into the fixture's paths; another sha would ask for replies
// that are not stored.
const char* kPull = R"({"number":4,"state":"open","head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},
                        "mergeable":true,"mergeable_state":"clean","html_url":"u","body":"b","auto_merge":null})";

TEST_F(ReadPr, TheViewOfAPullRequest) {
  pull(kPull);
  page(1, R"({"total_count":1,"check_runs":[{"name":"test","status":"completed","conclusion":null,
              "details_url":"https://github.com/o/r/actions/runs/9/job/1"}]})");
  // Run 9 is the one the check's details_url points at, and its name turns up as that row's
  // `workflow`.
  runs(R"([{"workflow_runs":[{"id":9,"name":"CI","path":"ci.yml","status":"completed","conclusion":"success"}]}])");
  // The second status has only a context, which pins the defaults: an empty state and null for the
  // time and the link.
  status(R"({"statuses":[{"context":"ext","state":"pending","created_at":"t","target_url":"x"},{"context":"y"}]})");
  auto got = read_pr(probe, dir, "o/r", 4, std::nullopt);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(got->dump(), Json::parse(R"({"number":4,"state":"OPEN","statusCheckRollup":[
      {"name":"test","status":"completed","conclusion":null,"startedAt":null,
       "detailsUrl":"https://github.com/o/r/actions/runs/9/job/1","workflow":"CI"},
      {"context":"ext","state":"PENDING","createdAt":"t","targetUrl":"x"},
      {"context":"y","state":"","createdAt":null,"targetUrl":null}],
      "headRefOid":"abc","headRefName":"feat","mergeable":"MERGEABLE","mergeStateStatus":"clean",
      "baseRefName":"main","html_url":"u","body":"b","auto_merge":null,
      "workflowRuns":[{"id":9,"name":"CI","path":"ci.yml","status":"completed","conclusion":"success"}]})").dump());
  // One call each for the pull, the single check-run page, the workflow runs and the statuses.
  EXPECT_EQ(probe.calls(), 4u);
}

TEST_F(ReadPr, APrefetchedObjectSavesThePullRead) {
  page(1, checks(0, 0, 0));
  // No reply for the pull is stored yet, so this read can succeed only by using the prefetched
  // object.
  auto got = read_pr(probe, dir, "o/r", 4, Json::parse(kPull));
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(calls().find("pulls/4"), std::string::npos);
  pull(kPull);
  // Null and an array are both present but not objects, so each must cause a fetch.
  for (Json other : {Json(nullptr), Json::array()}) {
    ASSERT_TRUE(read_pr(probe, dir, "o/r", 4, other));
  }
  std::size_t reads = 0;
  // Stepping `at` one past each match lets the next search move on. The first read added no match,
  // so the two found belong to the two fallback reads.
  for (std::size_t at = 0; (at = calls().find("pulls/4", at)) != std::string::npos; ++at) ++reads;
  EXPECT_EQ(reads, 2u);
}

TEST_F(ReadPr, CheckRunsArePagedToTheirTotalOrTenPages) {
  pull(kPull);
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::size_t rows;
  };
  // Eleven full pages that claim 5000 in total, so only the page limit can end the loop.
  std::vector<std::string> eleven;
  for (int p = 1; p <= 11; ++p) eleven.push_back(checks(p * 100, 100, 5000));
  // Each case stores a page more than should be read, so reading too far changes the count: the
  // fourth page of the first case would make 259 rows, and the second page of the next would make
  // 200.
  for (const auto& c : std::vector<Case>{
           {"250 over three pages", {checks(0, 100, 250), checks(100, 100, 250), checks(200, 50, 250), checks(0, 9, 250)}, 250},
           {"no total stops after the page", {checks(0, 100, std::nullopt), checks(100, 100, 500)}, 100},
           {"at most ten pages", eleven, 1000},
       }) {
    for (std::size_t i = 0; i < c.pages.size(); ++i) page(static_cast<int>(i + 1), c.pages[i]);
    auto got = read_pr(probe, dir, "o/r", 4, std::nullopt);
    ASSERT_TRUE(got) << c.name << ": " << got.error().reason;
    EXPECT_EQ((*got)["statusCheckRollup"].size(), c.rows) << c.name;
  }
  // The eleventh page was stored, so its absence from the log shows that it was not asked for.
  EXPECT_EQ(calls().find("page=11"), std::string::npos);
  // The total alone is not enough: a reply without a check_runs array is an error, not an empty
  // page.
  page(1, R"({"total_count":1})");
  auto bad = read_pr(probe, dir, "o/r", 4, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "gh api check-runs carried malformed check_runs");
}

TEST_F(ReadPr, StateMergeabilityAndAMissingHead) {
  page(1, checks(0, 0, 0));
  struct Case {
    const char* pull;
    const char* state;
    const char* mergeable;
  };
  // The third case is merged by its merged_at text although `merged` is null, and the fourth by
  // the flag alone. "Open" checks that state words are matched by exact case.
  for (const auto& c : std::vector<Case>{
           {R"({"state":"open","merged":false,"merged_at":null,"head":{"sha":"abc"},"mergeable":false})", "OPEN", "CONFLICTING"},
           {R"({"state":"closed","merged":false,"merged_at":null,"head":{"sha":"abc"},"mergeable":null})", "CLOSED", "UNKNOWN"},
           {R"({"state":"closed","merged":null,"merged_at":"2026-01-01","head":{"sha":"abc"}})", "MERGED", "UNKNOWN"},
           {R"({"state":"closed","merged":true,"head":{"sha":"abc"}})", "MERGED", "UNKNOWN"},
           {R"({"state":"Open","head":{"sha":"abc"}})", "UNKNOWN", "UNKNOWN"},
       }) {
    auto got = read_pr(probe, dir, "o/r", 4, Json::parse(c.pull));
    ASSERT_TRUE(got) << c.pull << ": " << got.error().reason;
    EXPECT_EQ((*got)["state"], c.state) << c.pull;
    EXPECT_EQ((*got)["mergeable"], c.mergeable) << c.pull;
  }
  // An empty sha is refused like a missing one, before a path is built from it.
  auto none = read_pr(probe, dir, "o/r", 4, Json::parse(R"({"state":"open","head":{"sha":""}})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, "the PR read carried no head sha");
  // Here `statuses` is present but is an object, which must fail rather than count as no statuses.
  status(R"({"statuses":{}})");
  auto bad = read_pr(probe, dir, "o/r", 4, Json::parse(kPull));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "gh api status carried malformed statuses");
  gh("api repos/o/r/pulls/5", "<html>");
  auto torn = read_pr(probe, dir, "o/r", 5, std::nullopt);
  ASSERT_FALSE(torn);
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(torn.error().reason.rfind("gh api repos/o/r/pulls/5 returned unparseable output: ", 0), 0u);
}

TEST_F(ReadPr, WhatAFailedReadSays) {
  const std::string secondary_tail =
      ". Back off - retrying on a fixed interval sustains the refusal.";
  struct Case {
    std::string name, err;
    std::optional<std::string> bucket;  // the rate_limit answer; none: unreadable
    std::string reason, klass;
  };
  const std::string limit = "gh: API rate limit exceeded for user ID 1. (HTTP 403)";
  // Covers the kinds of error text and the order in which they are tested. In "404" and "rate
  // limit wins over 401" the telling line is the second one, which checks that the matching line
  // is quoted and not simply the first. A spent bucket gives "core"; a bucket with calls left or
  // one that cannot be read gives "secondary".
  for (const auto& c : std::vector<Case>{
           {"empty", "  \n\n", std::nullopt, "gh api failed with no message", ""},
           {"404", "x\ngh: Not Found (HTTP 404)\n", std::nullopt,
            "gh: Not Found (HTTP 404) | not found. Check the PR number (and that this branch still has an open PR); "
            "this is not a verdict about any PR.",
            ""},
           {"404 as a word", "first\nstatus 404 here\n", std::nullopt,
            "status 404 here | not found. Check the PR number (and that this branch still has an open PR); this is "
            "not a verdict about any PR.",
            ""},
           {"a longer number holding 404", "HTTP 4040 odd\n", std::nullopt, "HTTP 4040 odd", ""},
           {"core", limit + "\n", R"({"resources":{"core":{"remaining":0}}})",
            limit + " | this is the CORE REST quota (the live exempt bucket reads 0 core remaining). Check `gh api "
                    "rate_limit --jq .resources.core` and wait for its reset.",
            "core"},
           {"secondary", "You have exceeded a secondary rate limit\n", R"({"resources":{"core":{"remaining":4000}}})",
            "You have exceeded a secondary rate limit | this is the SECONDARY rate limit (request rate, not budget: "
            "the live exempt bucket reads 4000 core remaining)" + secondary_tail,
            "secondary"},
           {"unreadable bucket", limit + "\n", std::nullopt,
            limit + " | this is the SECONDARY rate limit (request rate, not budget: the exempt rate_limit endpoint "
                    "itself was unreadable, so the bucket could not be checked and this backs off rather than trust "
                    "the wording)" + secondary_tail,
            "secondary"},
           {"rate limit wins over 401", "HTTP 401\nrate limit hit\n", R"({"resources":{"core":{"remaining":5}}})",
            "rate limit hit | this is the SECONDARY rate limit (request rate, not budget: the live exempt bucket "
            "reads 5 core remaining)" + secondary_tail,
            "secondary"},
           {"authentication", "To get started with GitHub CLI, please run:  gh auth login\n", std::nullopt,
            "To get started with GitHub CLI, please run:  gh auth login | this is an AUTHENTICATION failure (gh is "
            "not logged in). Run `gh auth login`. It is not a verdict about this PR, and any blocker derived from "
            "this read is not content.",
            ""},
       }) {
    // Stored afresh for each case, or the bucket of the case before would still be answered. A
    // missing bucket is played by a gh that exits with 1.
    if (c.bucket)
      gh("api rate_limit", *c.bucket);
    else
      gh("api rate_limit", "", "unreachable", 1);
    // The pull is the first request of a read, so its failure is the error that read_pr returns.
    gh("api repos/o/r/pulls/4", "", c.err, 1);
    auto got = read_pr(probe, dir, "o/r", 4, std::nullopt);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().reason, c.reason) << c.name;
    EXPECT_EQ(got.error().rate_limit_class, c.klass) << c.name;
  }
}

}  // namespace
}  // namespace jiv::pr_status
