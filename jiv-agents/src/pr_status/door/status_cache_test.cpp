/*
 * Runs cached_status against a real git checkout, a fake gh with canned answers and a private
 * cache directory. The fake logs its calls, and the tests compare the log's length before and
 * after a step to tell a served row from a computed one. They also inspect the row files,
 * rewriting or planting some to get stale or foreign rows. Backoff cases record a refusal in the
 * budget ledger directly or let the fake gh refuse.
 */
#include "pr_status/door/status_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "pr_watch/gh_budget/gh_budget.h"

namespace jiv::pr_status::cache {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// A real checkout of o/r, the `gh` stand-in answering a merged PR (whose status
// asks GitHub nothing past the PR read), and a cache directory of the test's own.
struct StatusCache : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  fs::path repo = testing::tree() / "repo";
  fs::path dir = testing::tree() / "cache";
  // A member, so that the variables stay set through the test body and do not end with SetUp.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(repo);
    // The fake gh's directory comes first on PATH, so it is found before an installed one. The TTL
    // of 600 keeps a row written by a test fresh until that test ends.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()},
        {"JIV_PR_STATUS_CACHE_DIR", dir.string()},
        {"JIV_PR_STATUS_TTL", "600"}});
    for (auto args : std::vector<std::vector<std::string>>{{"init", "-q"},
                                                           {"remote", "add", "origin", "https://github.com/o/r.git"}}) {
      // Puts the program and checkout in front: {"init", "-q"} becomes /usr/bin/git -C <repo> init
      // -q.
      args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
      ASSERT_EQ(testing::run(args).exit_code, 0);
    }
    merged(5, "abc");
  }
  void gh(std::string words, const std::string& out, const std::string& err = "", int exit = 0) {
    testing::gh_answer(fake, std::move(words), out, err, exit);
  }
  // GitHub's REST API reports a merged PR as state closed with merged true, not as a state of its
  // own.
  static std::string pull(int pr, const std::string& sha) {
    return R"({"number":)" + std::to_string(pr) + R"(,"state":"closed","merged":true,"merged_at":"2026-01-01T00:00:00Z",
              "head":{"sha":")" + sha + R"(","ref":"feat"},"base":{"ref":"main"},"mergeable":null,
              "mergeable_state":"unknown","html_url":"u","body":"b"})";
  }
  // Sets the answers for one PR and commit. Calling it again with another sha moves the PR to a
  // new head. The single completed, successful check is what the green verdicts in the tests rest
  // on.
  void merged(int pr, const std::string& sha) {
    gh("api repos/o/r/pulls/" + std::to_string(pr), pull(pr, sha));
    gh("api repos/o/r/commits/" + sha + "/check-runs?per_page=100&page=1",
       R"({"total_count":1,"check_runs":[{"name":"test","status":"completed","conclusion":"success"}]})");
    gh("api repos/o/r/commits/" + sha + "/status", R"({"statuses":[]})");
    gh("api repos/o/r/actions/runs?head_sha=" + sha + "&per_page=100 --paginate --slurp", "[]");
  }
  // The log has one line per call, so newlines are counted; no log yet means no calls.
  std::size_t gh_calls() const {
    if (!fs::exists(fake / "calls.jsonl")) return 0;
    const std::string log = testing::read_file(fake / "calls.jsonl");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Only .json files count, because the .lock files of the keys lie in the same directory.
  std::vector<fs::path> rows() const {
    std::vector<fs::path> out;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
  }
};

// The second call gives no head, so the first lookup can answer before even the head is read; that
// is why its call count must be 0.
TEST_F(StatusCache, AComputedStatusIsServedFromItsRowWithoutAskingGitHub) {
  auto first = cached_status(repo.string(), 5, false, std::nullopt);
  EXPECT_EQ(first.code, 0) << first.value.dump();
  EXPECT_EQ(first.value.value("head", ""), "abc");
  EXPECT_EQ(first.gh_calls, gh_calls());  // the head read and the status's own reads
  EXPECT_GT(first.gh_calls, 1u);
  ASSERT_EQ(rows().size(), 1u);
  const std::size_t before = gh_calls();
  auto again = cached_status(repo.string(), 5, false, std::nullopt);
  EXPECT_EQ(gh_calls(), before);
  EXPECT_EQ(again.gh_calls, 0u);
  EXPECT_EQ(again.value["cached"], true);
  EXPECT_EQ(again.value.value("verdict", ""), "green");
  ASSERT_FALSE(again.notes.empty());
  EXPECT_EQ(again.notes.front().substr(0, 2), "5 ");  // the verdict line first
  // A refresh computes again even with a fresh row.
  auto refreshed = cached_status(repo.string(), 5, true, std::nullopt);
  // before was taken ahead of the cached call, which added nothing, so this growth comes from the
  // refresh alone.
  EXPECT_GT(gh_calls(), before);
  EXPECT_FALSE(refreshed.value.contains("cached"));
}

// Uses processes because the file lock is what has to hold here. All eight are started before the
// first is awaited, so that they can miss together.
TEST_F(StatusCache, EightProcessesMissingTogetherComputeTheStatusOnce) {
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto a = cached_status(repo.string(), 5, false, std::nullopt);
      // _exit skips the fixture's destructors and the test runner's exit work, which belong to the
      // parent. The exit status carries the result, since a failed EXPECT in a child would not
      // reach the parent.
      _exit(a.code == 0 && a.value.value("head", "") == "abc" ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each may read the head before the lock; the status itself is read once.
  const std::string log = testing::read_file(fake / "calls.jsonl");
  // Counts the check-runs requests, which belong to the status computation and not to the head
  // read. One means one computation; without the lock there could be up to eight.
  std::size_t reads = 0;
  for (std::size_t at = 0; (at = log.find("check-runs", at)) != std::string::npos; ++at) ++reads;
  EXPECT_EQ(reads, 1u) << log;
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StatusCache, ARowOfAnotherHeadIsNotServedAndIsPrunedByTheNewHeadsRow) {
  (void)cached_status(repo.string(), 5, false, std::nullopt);
  ASSERT_EQ(rows().size(), 1u);
  const fs::path old_row = rows().front();
  merged(5, "def");
  auto head = Json::parse(R"({"head_sha":"def","state":"MERGED"})");
  head["pulls"] = Json::parse(pull(5, "def"));
  // The row of abc is still fresh; only the head passed in rules it out. As that head has a sha,
  // cached_status does not read it again.
  auto got = cached_status(repo.string(), 5, false, head);
  EXPECT_EQ(got.value.value("head", ""), "def");
  EXPECT_FALSE(got.value.contains("cached"));
  // The write for def removed the row of abc, so a single row remains under another name.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_NE(rows().front(), old_row);
}

TEST_F(StatusCache, AWriteKeepsTheRowsOfPrsAndRepositoriesThatOnlyShareItsPrefix) {
  // Nothing has run cached_status yet, so the directory must be made before rows are planted.
  fs::create_directories(dir);
  // Fresh rows: a prefix taken loosely would serve one of them.
  const std::string row = R"({"ts":9999999999.0,"exit":1,"output":{"verdict":"red","head":"abc"}})";
  // PR 55 of o/r, and PR 5 of o/r-5, whose name begins "o--r-5-" as well.
  for (const char* name : {"o--r-55-0123456789ab.json", "o--r-5-5-0123456789ab.json"}) testing::write_file(dir / name, row);
  // No head is given, so any row found for the PR would match. Only the exact slug and number keep
  // the two planted rows out, even though they are fresh.
  auto got = cached_status(repo.string(), 5, false, std::nullopt);
  EXPECT_EQ(got.value.value("verdict", ""), "green");  // the other repository's red row never answers
  EXPECT_FALSE(got.value.contains("cached"));
  EXPECT_TRUE(fs::exists(dir / "o--r-55-0123456789ab.json"));
  EXPECT_TRUE(fs::exists(dir / "o--r-5-5-0123456789ab.json"));
  // The two planted rows and the one just computed.
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(StatusCache, InABackoffAFreshRowOfAnotherHeadIsStillNotServed) {
  (void)cached_status(repo.string(), 5, false, std::nullopt);
  // Starts the backoff while the row of abc is still fresh. With def as the known head, the
  // backoff branch must pass that row over and compute.
  ASSERT_TRUE(gh_budget::record_refusal(gh_budget::ledger_path(), gh_budget::now_ms()));
  merged(5, "def");
  auto head = Json::parse(R"({"head_sha":"def","state":"MERGED"})");
  head["pulls"] = Json::parse(pull(5, "def"));
  auto got = cached_status(repo.string(), 5, false, head);
  EXPECT_EQ(got.value.value("head", ""), "def");
  // stale_reason marks a degraded answer, so its absence shows a live one.
  EXPECT_FALSE(got.value.contains("stale_reason"));
}

TEST_F(StatusCache, InABackoffAStaleRowIsServedDegradedWithoutAskingGitHub) {
  (void)cached_status(repo.string(), 5, false, std::nullopt);
  ASSERT_EQ(rows().size(), 1u);
  auto row = Json::parse(testing::read_file(rows().front()));
  row["ts"] = 1000.5;  // long stale
  // Added so that its absence from the answer below proves that degrading drops it.
  row["output"]["failures"] = Json::array();
  testing::write_file(rows().front(), row.dump());
  ASSERT_TRUE(gh_budget::record_refusal(gh_budget::ledger_path(), gh_budget::now_ms()));
  const std::size_t before = gh_calls();
  auto got = cached_status(repo.string(), 5, false, std::nullopt);
  EXPECT_EQ(gh_calls(), before);
  // The old green moves to stale_verdict, while verdict and ready are set so that a caller cannot
  // act on it as current.
  EXPECT_EQ(got.value.value("verdict", ""), "unknown");
  EXPECT_EQ(got.value.value("stale_verdict", ""), "green");
  EXPECT_EQ(got.value["ready"], false);
  EXPECT_FALSE(got.value.contains("failures"));
  // 1000 seconds are 16 minutes and 40 seconds past the epoch; the half second is dropped.
  EXPECT_EQ(got.value.value("cached_at", ""), "1970-01-01T00:16:40Z");
}

TEST_F(StatusCache, ASecondaryRefusalIsRecordedOnceAndLeavesNoRow) {
  gh("api repos/o/r/pulls/6", "", "You have exceeded a secondary rate limit\n", 1);
  // The core quota still has 4000 requests left, so the refusal does not look like an exhausted
  // primary limit.
  gh("api rate_limit", R"({"resources":{"core":{"remaining":4000}}})");
  auto got = cached_status(repo.string(), 6, false, std::nullopt);
  EXPECT_EQ(got.code, 4);
  EXPECT_EQ(got.value.value("rate_limit_class", ""), "secondary");
  // live_through returns on a secondary refusal before it writes a row.
  EXPECT_TRUE(rows().empty());
  const auto ledger = gh_budget::read_ledger(gh_budget::ledger_path());
  EXPECT_GT(ledger.backoff_until_ms, 0);
  // The step is still at 0 after this one refusal, while the line above shows that a backoff has
  // begun.
  EXPECT_EQ(ledger.backoff_step, 0);
}

TEST_F(StatusCache, WithoutAGitHubOriginTheStatusIsComputedAndNotCached) {
  ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "set-url", "origin",
                          "https://git.example.com/o/r.git"})
                .exit_code,
            0);
  // This origin yields no slug, so the call takes the uncached path, which never writes a row.
  auto got = cached_status(repo.string(), 5, false, std::nullopt);
  EXPECT_EQ(got.code, 4);  // no slug: the PR cannot be read
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace jiv::pr_status::cache
