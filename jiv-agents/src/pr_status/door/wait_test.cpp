#include "pr_status/door/wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status::wait {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// A clock that only the wait's own sleeps move, polls answered from a script
// (the last answer repeated), and for review mode a checkout of o/r with the
// `gh` stand-in, whose review count the sleeps may change.
struct Wait : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path repo = testing::tree() / "repo";
  // Kept in the fixture so that the changed environment lasts through the test body; a local in
  // SetUp would end before the body starts.
  std::optional<testing::EnvScope> env;
  // Starts away from zero, so a deadline must be counted from the first clock reading: a timeout
  // of 12 means 1012 here, not 12.
  double clock = 1000;
  std::vector<double> slept;
  std::deque<StatusAnswer> script;
  std::size_t polls = 0;
  // Called after a sleep has moved the clock, with the number of sleeps so far, the first being 1.
  std::function<void(std::size_t)> on_sleep;
  WaitWorld world;
  void SetUp() override {
    fs::create_directories(repo);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
    world.now = [this] { return clock; };
    world.sleep = [this](double s) {
      // Recorded before the hook runs, because the hook is given the size of this list.
      slept.push_back(s);
      clock += s;
      if (on_sleep) on_sleep(slept.size());
    };
    world.poll = [this](const std::string&, std::uint64_t) {
      ++polls;
      // Copied before the pop, which would destroy the element that a reference points to.
      StatusAnswer a = script.front();
      if (script.size() > 1) script.pop_front();
      return a;
    };
  }
  // The trailing 2 is the number of gh calls one poll reports, so three polls add up to 6 in the
  // spend note.
  void answer(const char* value, int code) { script.push_back({Json::parse(value), code, {"verdict line"}, 2}); }
  DoorOutput run(const std::string& request) { return run_wait(Json::parse(request), world); }
  void reviews(const std::string& out, int exit = 0) {
    const fs::path base = fake / "gh" / "api repos%o%r%pulls%4%reviews?per_page=100 --jq length";
    testing::write_file(fs::path(base.string() + ".out"), out);
    // An exit code left by an earlier call would otherwise still apply to the new output.
    fs::remove(fs::path(base.string() + ".exit"));
    if (exit) testing::write_file(fs::path(base.string() + ".exit"), std::to_string(exit));
  }
  // Gives the checkout the remote from which the review read learns o/r, matching the file name
  // used in `reviews`. An ASSERT in a helper ends only the helper, not the calling test.
  void origin() {
    for (auto args : std::vector<std::vector<std::string>>{{"init", "-q"},
                                                           {"remote", "add", "origin", "https://github.com/o/r.git"}}) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
      ASSERT_EQ(testing::run(args).exit_code, 0);
    }
  }
};

TEST(WaitDuration, NumbersTextsWithUnitsAndTheRest) {
  struct Case {
    const char* request;
    std::optional<double> seconds;
  };
  // The unit multiplies the number in either letter case: 1.5 * 60 = 90 and 2 * 3600 = 7200. Text
  // that does not parse gives 0, which a wait refuses, whereas a missing member or a boolean gives
  // none, which selects the default.
  for (const auto& c : std::vector<Case>{{R"({"t":"1.5m"})", 90},
                                         {R"({"t":"2H"})", 7200},
                                         {R"({"t":" 90 "})", 90},
                                         {R"({"t":"45s"})", 45},
                                         {R"({"t":2.5})", 2.5},
                                         {R"({"t":"5x"})", 0},
                                         {R"({"t":"1.m"})", 0},
                                         {R"({"t":"-3"})", 0},
                                         {R"({"t":true})", std::nullopt},
                                         {R"({})", std::nullopt}}) {
    EXPECT_EQ(duration(Json::parse(c.request), "t"), c.seconds) << c.request;
  }
}

TEST_F(Wait, BadDurationsAndGoalsAreRefusedBeforeAnyPoll) {
  answer(R"({"verdict":"green","green":true,"settled":true})", 0);
  const std::string durations = "jiv do pr wait: --timeout/--interval must parse (30m, 90s, 1h)\n";
  const std::string goals = "jiv do pr wait: --until must be one of settled/red/green/review\n";
  // A plain 0 and a text that reads as 0 are refused alike. Goals are matched with their letter
  // case, so "Settled" fails where "settled" passes.
  for (const auto& [request, err] : std::vector<std::pair<const char*, std::string>>{
           {R"({"pr":4,"timeout":0})", durations},
           {R"({"pr":4,"interval":"5d"})", durations},
           {R"({"pr":4,"until":"Settled"})", goals},
           {R"({"pr":4,"until":"merged"})", goals}}) {
    auto out = run(request);
    EXPECT_EQ(out.code, 2) << request;
    EXPECT_EQ(out.stderr_text, err) << request;
    EXPECT_EQ(out.stdout_text, "") << request;
  }
  EXPECT_EQ(polls, 0u);
  // A goal of another JSON kind reads as "settled".
  auto out = run(R"({"pr":4,"until":7})");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(polls, 1u);
}

TEST_F(Wait, TheIntervalIsRaisedToFiveSecondsAndTheDeadlineEndsAPendingWait) {
  answer(R"({"verdict":"pending","green":false,"settled":false})", 0);
  // With the interval raised from 1 to 5, polls fall at 1000, 1005 and 1010. Another sleep would
  // end at 1015, past the deadline of 1012, so the wait stops after two sleeps and three polls.
  auto out = run(R"({"pr":4,"timeout":12,"interval":1})");
  EXPECT_EQ(slept, (std::vector<double>{5, 5}));
  EXPECT_EQ(polls, 3u);
  EXPECT_EQ(out.code, 2);  // a timed-out code 0 is not success
  EXPECT_NE(out.stderr_text.find("verdict line\nnote: 6 gh call(s) over 3 status read(s) this invocation"),
            std::string::npos)
      << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("wait: still not settled after 12s; last verdict pending. Re-arm the wait or read the PR.\n"),
            std::string::npos)
      << out.stderr_text;
  EXPECT_EQ(Json::parse(out.stdout_text).value("verdict", ""), "pending");

  // The clock is not reset and stands at 1010, so this second wait also shows that a deadline
  // counts from its own start.
  polls = 0;
  slept.clear();
  script.clear();
  // Without a "verdict" member the message prints None, and the code 3 is kept, unlike the 0 above
  // that became 2.
  answer(R"({"settled":false})", 3);
  out = run(R"({"pr":4,"timeout":"30s","interval":"1m","until":"green"})");
  EXPECT_EQ(polls, 1u);  // an interval past the timeout polls once
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(out.code, 3);
  EXPECT_NE(out.stderr_text.find("still not green after 30s; last verdict None."), std::string::npos);
}

TEST_F(Wait, RedEndsASettledWaitWithTheCancellationReportButNotAGreenWait) {
  // This head has 16 digits, not a full commit sha, so the cancellation fails. The failure is only
  // reported, with the head cut to 8 digits, and the wait still ends with the red answer's code 1.
  answer(R"({"verdict":"red","green":false,"settled":true,"head":"0123456789abcdef"})", 1);
  auto out = run(R"({"pr":4})");
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(polls, 1u);
  EXPECT_NE(out.stderr_text.find("wait: cancel FAILED: cannot read the runs on 01234567: the check read needs a full "
                                 "commit sha, got 0123456789abcdef\n"),
            std::string::npos)
      << out.stderr_text;

  polls = 0;
  script.clear();
  // A green wait outlasts both the red answer and the degraded one after it, since a later push or
  // rerun can still turn green; it ends at the third poll and cancels nothing.
  answer(R"({"verdict":"red","green":false,"settled":true,"head":"abc"})", 1);
  answer(R"({"verdict":"unknown","green":false,"settled":false,"stale_reason":"backoff"})", 3);
  answer(R"({"verdict":"green","green":true,"settled":true,"head":"abc"})", 0);
  out = run(R"({"pr":4,"until":"green"})");
  EXPECT_EQ(polls, 3u);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stderr_text.find("cancel"), std::string::npos);
}

TEST_F(Wait, RedCancelsTheRunsStillInFlightOnTheHead) {
  // 8 + 32 digits make the 40 of a full sha, which the check read requires.
  const std::string head = "89abcdef" + std::string(32, '0');
  auto fixture = [&](const std::string& words, const std::string& out) {
    std::string key = words;
    for (char& c : key)
      if (c == '/') c = '%';
    testing::write_file(fake / "gh" / (key + ".out"), out);
  };
  const std::string base = "api --allow-escape-sequences repos/{owner}/{repo}/";
  fixture(base + "commits/" + head + "/check-runs --paginate --slurp",
          R"([{"check_runs":[
            {"id":1,"name":"unit","status":"completed","conclusion":"failure",
             "html_url":"https://github.com/o/r/actions/runs/76/job/1"},
            {"id":2,"name":"e2e","status":"in_progress","html_url":"https://github.com/o/r/actions/runs/77/job/2"}]}])");
  // The run listing is empty, so the number 77 can only come from the link of the check still in
  // progress.
  fixture(base + "actions/runs?head_sha=" + head + "&per_page=100 --paginate --slurp", R"([{"workflow_runs":[]}])");
  fixture(base + "commits/" + head + "/status", R"({"statuses":[]})");
  fixture(base + "actions/runs/77/cancel -X POST", "");
  // The joined text is a temporary that lives until the call returns, which is enough because
  // `answer` parses it at once.
  answer((R"({"verdict":"red","green":false,"settled":true,"head":")" + head + R"("})").c_str(), 1);
  auto out = run(R"({"pr":4,"cwd":")" + repo.string() + R"("})");
  EXPECT_EQ(out.code, 1);
  EXPECT_NE(out.stderr_text.find("wait: red at 89abcdef; cancelled run 77\n"), std::string::npos) << out.stderr_text;
  EXPECT_EQ(out.stderr_text.find("run 76"), std::string::npos) << "a finished run is not cancelled";
}

TEST_F(Wait, AConflictingOpenPrEndsTheWaitWithFiveAndADegradedAnswerNeverEnds) {
  // The first answer conflicts too, but its stale_reason marks it as degraded, so polling goes on.
  // The second has none, and there the conflict gives 5 even though the goal, green, is met.
  answer(R"({"verdict":"unknown","mergeable":"CONFLICTING","pr_state":"OPEN","stale_reason":"x","settled":false})", 3);
  answer(R"({"verdict":"green","green":true,"settled":true,"mergeable":"CONFLICTING","pr_state":"OPEN",
             "head":"fedcba9876543210"})",
         0);
  auto out = run(R"({"pr":4,"until":"green"})");
  EXPECT_EQ(polls, 2u);
  EXPECT_EQ(out.code, 5);
  EXPECT_NE(out.stderr_text.find("wait: PR 4 is CONFLICTING at fedcba98. Integrate the base (`jiv do pr push`), then "
                                 "re-arm the wait.\n"),
            std::string::npos)
      << out.stderr_text;
}

TEST(CancelInFlight, AStatusWithoutAHeadCancelsNothing) {
  EXPECT_EQ(cancel_in_flight("", "/"), (std::vector<std::string>{"wait: red, but the status names no head; no run cancelled"}));
}

TEST_F(Wait, AReviewWaitEndsOnANewReviewAgainstTheFirstCount) {
  origin();
  reviews("2\n");
  // The counts read are 2, 1 and 3. The first stays the baseline, so the result is 3 - 2 = 1 new
  // review, not 3 - 1 = 2.
  on_sleep = [this](std::size_t n) {
    if (n == 1) reviews("1\n");  // a deleted review neither ends the wait nor moves the baseline
    if (n == 2) reviews("3\n");
  };
  auto out = run(R"({"pr":4,"cwd":")" + repo.string() + R"(","until":"review","interval":5,"timeout":60})");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text.substr(0, out.stderr_text.find('\n') + 1), "wait: 1 new review(s) on PR 4 (2 -> 3).\n");
  EXPECT_NE(out.stderr_text.find("note: 3 gh call(s) over 3 review read(s)"), std::string::npos) << out.stderr_text;
}

TEST_F(Wait, AReviewWaitTimesOutNamingTheLastCountOrThatNoReadSucceeded) {
  origin();
  reviews("2\n");
  auto out = run(R"({"pr":4,"cwd":")" + repo.string() + R"(","until":"review","interval":5,"timeout":12})");
  EXPECT_EQ(out.code, 2);
  // Compared as a whole, which also fixes that a review wait that times out prints no spend note.
  EXPECT_EQ(out.stderr_text, "wait: still no new review after 12s; last count 2. Re-arm the wait or read the PR.\n");
  // The command succeeds here but its output is no count, so it does not qualify as a read and
  // there is no last count to name.
  reviews("not a number\n");
  out = run(R"({"pr":4,"cwd":")" + repo.string() + R"(","until":"review","interval":5,"timeout":12})");
  EXPECT_EQ(out.stderr_text, "wait: still no new review after 12s; no read succeeded. Re-arm the wait or read the PR.\n");
}

}  // namespace
}  // namespace jiv::pr_status::wait
