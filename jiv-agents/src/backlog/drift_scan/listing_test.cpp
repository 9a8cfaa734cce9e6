#include "backlog/drift_scan/listing.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::drift_scan {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Nodes and listings against the GitHub model: gh on PATH answers from bare
// repositories that checkouts reach through the ssh shim.
class ModelScan : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_FAKE_DIR", fake_.string()},
        {"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
        {"GIT_SSH_COMMAND", t::fake_bin("github-ssh").string()},
        {"GIT_AUTHOR_NAME", "t"},
        {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
        {"GIT_COMMITTER_NAME", "t"},
        {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
        {"GIT_CONFIG_NOSYSTEM", "1"}});
  }
  std::string seed(std::vector<std::string> words) {
    words.insert(words.begin(), t::fake_bin("fake-github").string());
    auto r = t::run(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  void sh(const std::string& script, const fs::path& cwd) {
    auto r = t::run({"/bin/sh", "-c", script}, {{}, "", std::nullopt, cwd, 60000});
    ASSERT_EQ(r.exit_code, 0) << script << ": " << r.err;
  }
  // A checkout of `slug` with `n` open PRs from branch b (and `closed` merged ones).
  fs::path repo(const std::string& slug, int open, int merged = 0) {
    seed({"repo", slug});
    fs::path co = t::tree() / ("co-" + slug.substr(slug.find('/') + 1));
    seed({"clone", slug, co.string()});
    sh("git checkout -q -b b && echo x > f && git add f && git commit -qm w && git push -q origin b", co);
    for (int i = 0; i < merged; ++i) {
      seed({"pr", "open", slug, "--head", "b"});
      seed({"pr", "merge", slug, std::to_string(i + 1)});
    }
    for (int i = 0; i < open; ++i) seed({"pr", "open", slug, "--head", "b", "--title", "T" + std::to_string(i)});
    return co;
  }
  std::string calls() const { return fs::exists(fake_ / "calls.jsonl") ? t::read_file(fake_ / "calls.jsonl") : ""; }
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }

  fs::path fake_;
  std::optional<t::EnvScope> env_;
};

TEST_F(ModelScan, AFullPageReadsTheNextAndAMergedListRowReadsMerged) {
  fs::path co = repo("o/r", 100, 1);
  auto open = list_open_pr_branches(co);
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->size(), 100u);
  EXPECT_EQ(count(calls(), "pulls?state=open&per_page=100&page="), 2);
  const Json& row = open->front();
  EXPECT_EQ(row["number"], 101);
  EXPECT_EQ(row["state"], "OPEN");
  EXPECT_EQ(row["headRefName"], "b");
  EXPECT_EQ(row["isCrossRepository"], false);
  EXPECT_EQ(row["url"], "https://github.com/o/r/pull/101");
  EXPECT_TRUE(row["mergedAt"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "state", "title", "headRefName", "isCrossRepository", "url",
                                            "mergedAt", "body"}));

  // GitHub's list rows carry merged_at and no merged; the merged one still reads MERGED.
  auto merged = list_merged_pr_branches(co, 30);
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0]["number"], 1);
  EXPECT_EQ((*merged)[0]["state"], "MERGED");
  EXPECT_TRUE((*merged)[0]["mergedAt"].is_string());
}

TEST_F(ModelScan, OneHundredFiftyOpenRefuseAUniqueBinding) {
  fs::path co = repo("o/r", 150);
  auto open = list_open_pr_branches(co);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "open PR listing hit its 100-row limit; refusing a unique binding");
  EXPECT_EQ(open.error().kind, "reader_error");
  EXPECT_EQ(count(calls(), "pulls?state=open&per_page=100&page="), 2);
}

TEST_F(ModelScan, AFullClosedPageIsTheCeiling) {
  fs::path co = repo("o/r", 100);
  for (int i = 1; i <= 100; ++i) seed({"pr", "close", "o/r", std::to_string(i)});
  ::testing::internal::CaptureStderr();
  auto rows = rest_pr_rows(co, "closed", 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 100u);
  EXPECT_EQ(err,
            "reconcile: gh api pulls list hit the max_pages=1 ceiling with a full last page; listing is possibly "
            "truncated after 100 rows\n");
  EXPECT_EQ(count(calls(), "page=2"), 0);
}

TEST_F(ModelScan, OneListingPerKindAndRepositoryAndAFailureIsNotRetried) {
  fs::path co = repo("o/r", 2, 1);
  fs::path wt = t::tree() / "wt";
  sh("git worktree add -q " + wt.string() + " -b other", co);
  ListingCache cache;
  for (const auto& dir : {co, wt, co / "."}) {
    auto open = cache.rows_for("open", dir);
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(open->size(), 2u);
    auto merged = cache.rows_for("merged", dir);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), 1u);
  }
  EXPECT_EQ(count(calls(), "pulls?state=open"), 1);
  EXPECT_EQ(count(calls(), "pulls?state=closed"), 1);

  fs::path other = repo("o/down", 1);
  seed({"knob", "repos/o/down/pulls", "--http", "502"});
  ListingCache fresh;
  for (int i = 0; i < 2; ++i) {
    auto open = fresh.rows_for("open", other);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().kind, "availability");
    EXPECT_NE(open.error().message.find("gh api pulls (open) failed: gh: Bad Gateway (HTTP 502)"), std::string::npos)
        << open.error().message;
  }
  EXPECT_EQ(count(calls(), "repos/o/down/pulls?state=open"), 1);
}

TEST_F(ModelScan, WithoutGhEveryListingIsEmpty) {
  fs::path co = repo("o/r", 1);
  t::EnvScope bare({{"PATH", (t::tree() / "empty").string()}});
  for (auto got : {list_open_pr_branches(co), list_merged_pr_branches(co, 10), rest_pr_rows(co, "open", 2)}) {
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

// Answers the model cannot give: a `gh` script printing one fixed page.
TEST(ListingRows, MalformedRows) {
  fs::path bin = t::tree() / "bin";
  fs::path co = t::tree() / "co";
  ASSERT_EQ(t::run({"/bin/sh", "-c", "git init -q " + co.string() + " && git -C " + co.string() +
                                         " remote add origin https://github.com/o/r.git"})
                .exit_code,
            0);
  t::EnvScope path({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  struct Case {
    const char* page;
    std::size_t rows;  // when it reads
    const char* error;
    const char* last_state = "";
  } cases[] = {
      {R"([{"number":1.5,"head":{"ref":"a"},"title":"t","html_url":"u","state":"open"},
           {"number":2,"head":{"ref":"b"},"title":"t","html_url":"u","state":"open"}])", 1, ""},
      {R"([{"number":2,"title":"t","html_url":"u","state":"open"}])", 0,
       "gh api pulls list page 1 carried malformed head ref"},
      {R"([{"number":2,"head":{"ref":"b"},"html_url":"u","state":"open"}])", 0,
       "gh api pulls list page 1 carried malformed title/url"},
      {R"([{"number":2,"head":{"ref":"b"},"title":"t","html_url":"u"}])", 0, "REST row carried no state"},
      {R"([{"number":2,"head":{"ref":"b"},"title":"t","html_url":"u","state":"draft"}])", 0,
       R"(malformed PR state "DRAFT")"},
      {R"([{"number":2,"head":{"ref":"b"},"title":"t","html_url":"u","state":"closed","merged_at":""}])", 1, "",
       "CLOSED"},
      {R"({"a":1})", 0, "gh api pulls list page 1 was not a JSON array"},
  };
  for (const auto& c : cases) {
    t::write_file(bin / "gh", std::string("#!/bin/sh\ncat <<'EOF'\n") + c.page + "\nEOF\n");
    fs::permissions(bin / "gh", fs::perms::owner_all);
    auto got = rest_pr_rows(co, "open", 2);
    if (*c.error) {
      ASSERT_FALSE(got) << c.page;
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, "malformed");
    } else {
      ASSERT_TRUE(got) << c.page << ": " << got.error().message;
      EXPECT_EQ(got->size(), c.rows) << c.page;
      // A closed row whose merged_at is empty stays closed.
      if (*c.last_state) {
        EXPECT_EQ(got->back()["state"], c.last_state);
      }
    }
  }
}

TEST(ListingAnswer, MatchesByNumberAndRepositoryIgnoringCase) {
  Rows rows = {Json{{"number", 7}, {"url", "https://github.com/other/x/pull/7"}},
               Json{{"number", 7}, {"url", "https://github.com/team/widgets/pull/7"}}, Json{{"number", 8}},
               Json{{"number", 9.0}}};
  auto hit = listing_answer(rows, 7, std::string("Team/Widgets"));
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["url"], "https://github.com/team/widgets/pull/7");
  EXPECT_TRUE(listing_answer(rows, 8, std::string("team/widgets")));
  EXPECT_FALSE(listing_answer(rows, 9, std::nullopt));
  EXPECT_EQ((*listing_answer(rows, 7, std::nullopt))["url"], "https://github.com/other/x/pull/7");
  EXPECT_FALSE(listing_answer({rows[0]}, 7, std::string("team/widgets")));
}

}  // namespace
}  // namespace jiv::backlog::drift_scan
