/*
 * Runs the listings, the merge-drift scan and the open-binding scan against a model of GitHub that
 * gh and git reach as if it were the real service. The model logs its calls, and many tests count
 * them, because reading a listing once and skipping needless reads is part of the contract. Where
 * the model cannot give an answer, a small gh script or an injected query, verdict or clock
 * function takes its place. The ids, pull request numbers and file names expected below follow
 * from the order in which the fixtures create things.
 */
#include "backlog/drift_scan/listing.h"
#include "backlog/drift_scan/merge_drift.h"
#include "backlog/drift_scan/open_binding.h"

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
    // Kept as a member so that the environment lasts through the test body and not just through
    // SetUp.
    env_.emplace(t::github_model_env(fake_));
  }
  // Returns what the model printed; pr_from reads the new pull request's number out of it.
  std::string seed(std::vector<std::string> words) {
    auto r = t::github_model(std::move(words));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  void sh(const std::string& script, const fs::path& cwd) {
    auto r = t::run({"/bin/sh", "-c", script}, {{}, "", std::nullopt, cwd, 60000});
    ASSERT_EQ(r.exit_code, 0) << script << ": " << r.err;
  }
  // A checkout of `slug` with `n` open PRs from branch b (and `closed` merged ones).
  fs::path repo(const std::string& slug, int open, int merged = 0) {
    // Only the part after the slash names the checkout: "o/r" becomes co-r, "o/down" becomes
    // co-down.
    fs::path co = t::tree() / ("co-" + slug.substr(slug.find('/') + 1));
    auto r = t::github_model_checkout(slug, co);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The merged ones come first and take numbers 1 to `merged`, which is what the merge command
    // relies on. With 100 open and 1 merged, number 1 is merged and 2 to 101 are open.
    for (int i = 0; i < merged; ++i) {
      seed({"pr", "open", slug, "--head", "b"});
      seed({"pr", "merge", slug, std::to_string(i + 1)});
    }
    for (int i = 0; i < open; ++i) seed({"pr", "open", slug, "--head", "b", "--title", "T" + std::to_string(i)});
    return co;
  }
  // Before the first call there is no log, which reads as no calls.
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
  // The first page is exactly full, so only an empty second page can show that the listing is
  // complete.
  EXPECT_EQ(count(calls(), "pulls?state=open&per_page=100&page="), 2);
  const Json& row = open->front();
  // The newest request leads: one merged plus 100 open makes 101 the highest number.
  EXPECT_EQ(row["number"], 101);
  EXPECT_EQ(row["state"], "OPEN");
  EXPECT_EQ(row["headRefName"], "b");
  EXPECT_EQ(row["isCrossRepository"], false);
  EXPECT_EQ(row["url"], "https://github.com/o/r/pull/101");
  EXPECT_TRUE(row["mergedAt"].is_null());
  // The order of the fields is compared as well, so Json has to keep them as they were inserted.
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
  // Page 1 brings 100 rows and page 2 the other 50. That is enough to refuse, and no third page is
  // asked for.
  EXPECT_EQ(count(calls(), "pulls?state=open&per_page=100&page="), 2);
}

TEST_F(ModelScan, AFullClosedPageIsTheCeiling) {
  fs::path co = repo("o/r", 100);
  for (int i = 1; i <= 100; ++i) seed({"pr", "close", "o/r", std::to_string(i)});
  ::testing::internal::CaptureStderr();
  // One full page with max_pages at 1 meets the ceiling, so the rows come back as a success and
  // the doubt goes to stderr.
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
  // Three different directory texts, so three entries in the key memo, but one common git
  // directory and therefore one listing per kind.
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
  // From here on the model answers this repository's listing with HTTP 502.
  seed({"knob", "repos/o/down/pulls", "--http", "502"});
  ListingCache fresh;
  // The second round is answered from the remembered failure. It must carry the same kind and
  // message as the first, while the log still shows one call.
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
  // git is out of reach on this PATH too, so the test also shows that the check for gh comes
  // before anything that needs the checkout.
  t::EnvScope bare({{"PATH", (t::tree() / "empty").string()}});
  for (auto got : {list_open_pr_branches(co), list_merged_pr_branches(co, 10), rest_pr_rows(co, "open", 2)}) {
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

// Answers the model cannot give: a `gh` script printing one fixed page.
TEST(ListingRows, MalformedRows) {
  // The checkout only needs an origin address; nothing is fetched from it, since the gh script
  // prints its page whatever it is asked.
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
    // An empty text means the page has to read, and then `rows` is compared; otherwise the message
    // has to match exactly.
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
    // The quoted EOF keeps the shell from expanding anything inside the page. The script is
    // rewritten for every case under the same name.
    t::write_file(bin / "gh", std::string("#!/bin/sh\ncat <<'EOF'\n") + c.page + "\nEOF\n");
    fs::permissions(bin / "gh", fs::perms::owner_all);
    auto got = rest_pr_rows(co, "open", 2);
    if (*c.error) {
      ASSERT_FALSE(got) << c.page;
      EXPECT_EQ(got.error().message, c.error);
      // All the failing cases are faults in the answer's shape, so they share one kind, apart from
      // failures of the call itself.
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
  // Two rows share number 7 in different repositories, number 8 has no URL, and 9.0 is a number
  // but not an integer.
  Rows rows = {Json{{"number", 7}, {"url", "https://github.com/other/x/pull/7"}},
               Json{{"number", 7}, {"url", "https://github.com/team/widgets/pull/7"}}, Json{{"number", 8}},
               Json{{"number", 9.0}}};
  // The first row with number 7 belongs to another repository and is passed over; the second
  // matches although the case differs.
  auto hit = listing_answer(rows, 7, std::string("Team/Widgets"));
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["url"], "https://github.com/team/widgets/pull/7");
  // Without a URL there is nothing to contradict the repository, so the number decides.
  EXPECT_TRUE(listing_answer(rows, 8, std::string("team/widgets")));
  EXPECT_FALSE(listing_answer(rows, 9, std::nullopt));
  // With no repository asked for, the first row with the number wins.
  EXPECT_EQ((*listing_answer(rows, 7, std::nullopt))["url"], "https://github.com/other/x/pull/7");
  EXPECT_FALSE(listing_answer({rows[0]}, 7, std::string("team/widgets")));
}


// A branch pushed from the checkout and opened as the next PR.
class DriftScan : public ModelScan {
 protected:
  // Every branch starts from main and adds one file with its own counter, f-1, f-2 and so on, so
  // that branches never touch each other's files and a merged request changes exactly one. The
  // first call may find no local main and creates it from origin.
  int pr_from(const fs::path& co, const std::string& branch) {
    sh("git checkout -q main 2>/dev/null || git checkout -q -b main origin/main; git checkout -q -b '" + branch +
           "' && echo '" + branch + "' > 'f-" + std::to_string(++made_) + "' && git add -A && git commit -qm w && " +
           "git push -q origin '" + branch + "'",
       co);
    return std::stoi(seed({"pr", "open", "o/r", "--head", branch}));
  }
  static Json node(const std::string& id, const std::string& extra) {
    return Json::parse("{\"id\":\"" + id + "\"" + extra + "}");
  }
  // Like pr below, gives a fragment with a leading comma, to be joined in any order into the
  // `extra` of node.
  static std::string at(const fs::path& p) { return ",\"cwd\":" + Json(p.string()).dump(); }
  // Without the URL a reference is a bare number, and the repository has to come from the node's
  // directory.
  static std::string pr(int n, bool url = true) {
    return ",\"pr_number\":" + std::to_string(n) +
           (url ? ",\"pr_url\":\"https://github.com/o/r/pull/" + std::to_string(n) + "\"" : "");
  }
  int made_ = 0;
};

TEST_F(DriftScan, TheCasesOverASeededModel) {
  seed({"repo", "o/r"});
  fs::path co = t::tree() / "co";
  seed({"clone", "o/r", co.string()});
  fs::path wt = t::tree() / "wt";
  sh("git worktree add -q " + wt.string() + " -b side", co);
  // Numbers follow the order of creation: 1 merged, 2 open, 3 pending, then 4 for feat/ab-12, 5
  // for ab-123, 6 for xab-12, 7 for ab-20 and 8 for ab-20-retry.
  int merged = pr_from(co, "b-merged");
  seed({"pr", "merge", "o/r", std::to_string(merged)});
  int open = pr_from(co, "b-open");
  int pending = pr_from(co, "b-pending");
  seed({"pr", "merge", "o/r", std::to_string(pending)});
  for (const char* b : {"feat/ab-12", "ab-123", "xab-12", "ab-20", "ab-20-retry"}) {
    int n = pr_from(co, b);
    seed({"pr", "merge", "o/r", std::to_string(n)});
  }
  // ab-5 names ab-4 as its successor with an empty supersession, which is what makes ab-4 pending.
  // ab-40 is completed, ab-50 has no matching branch, and ab-30 sits in a directory outside any
  // repository.
  std::vector<Json> nodes = {
      node("ab-1", pr(merged) + at(co)),
      node("ab-2", pr(open) + at(wt)),
      node("ab-3", pr(5, false)),
      node("ab-4", pr(pending) + at(co)),
      node("ab-5", ",\"superseded_by\":\"ab-4\",\"supersession\":{}"),
      node("ab-6", pr(open) + at(co) + ",\"additional_prs\":[{\"number\":99,\"url\":\"https://github.com/o/r/pull/99\"}]"),
      node("ab-12", at(wt)),
      node("ab-20", at(co)),
      node("ab-30", at(t::tree())),
      node("ab-40", pr(merged) + at(co) + ",\"completed_at\":\"t\""),
      node("ab-50", at(co)),
  };
  ListingCache cache;
  ::testing::internal::CaptureStderr();
  auto records = scan_merge_drift(nodes, std::nullopt, &cache, query_seam);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::map<std::string, MergeDriftRecord> by_id;
  std::vector<std::string> order;
  for (const auto& r : records) {
    order.push_back(r.node_id);
    by_id[r.node_id] = r;
  }
  // No record comes from ab-2 (still open), ab-5 (no reference or directory), ab-30 (no
  // repository), ab-40 (completed) or ab-50 (no match).
  EXPECT_EQ(order, (std::vector<std::string>{"ab-1", "ab-3", "ab-4", "ab-6", "ab-12", "ab-20"}));
  // Merged per the listing: no read of that PR.
  EXPECT_EQ(by_id["ab-1"].state, "MERGED");
  EXPECT_EQ(by_id["ab-1"].pr_number, merged);
  EXPECT_TRUE(by_id["ab-1"].merged_at);
  EXPECT_FALSE(by_id["ab-1"].error);
  // The closing quote in the search text ends the path there, so longer paths below this pull
  // request are not counted.
  EXPECT_EQ(count(calls(), "repos/o/r/pulls/" + std::to_string(merged) + "\""), 0);
  // Open per the listing: no read, no record.
  EXPECT_FALSE(by_id.count("ab-2"));
  EXPECT_EQ(count(calls(), "repos/o/r/pulls/" + std::to_string(open) + "\""), 0);
  // Neither slug nor directory: no read at all.
  EXPECT_EQ(by_id["ab-3"].state, "UNKNOWN");
  EXPECT_EQ(by_id["ab-3"].kind, "repository_context");
  EXPECT_EQ(by_id["ab-3"].error,
            "PR #5: no repo context (pr_url unparseable and cwd unset); refusing to query to avoid a wrong-repo match");
  EXPECT_FALSE(by_id["ab-3"].remedy);
  EXPECT_EQ(count(calls(), "pulls/5"), 0);
  // A pending supersessor is read live, with its files.
  EXPECT_EQ(by_id["ab-4"].state, "MERGED");
  // b-pending was the third branch made, hence f-3.
  EXPECT_EQ(by_id["ab-4"].changed_files, (std::vector<std::string>{"f-3"}));
  EXPECT_TRUE(by_id["ab-4"].merge_sha);
  EXPECT_EQ(count(calls(), "repos/o/r/pulls/" + std::to_string(pending) + "/files?per_page=100&page=1"), 1);
  // The first reference open per the listing, the second unreadable: the first's number, the second's failure.
  EXPECT_EQ(by_id["ab-6"].state, "UNKNOWN");
  EXPECT_EQ(by_id["ab-6"].pr_number, open);
  EXPECT_EQ(by_id["ab-6"].kind, "not_found");
  EXPECT_EQ(by_id["ab-6"].remedy,
            "Stored PR reference o/r#99 was not found. Repair it with `jiv backlog update <node> --pr-url "
            "<correct-url>`; do not retry against the ambient repository.");
  // The branch pattern: feat/ab-12 and not ab-123 or xab-12.
  EXPECT_EQ(by_id["ab-12"].state, "MERGED");
  EXPECT_EQ(by_id["ab-12"].pr_url, "https://github.com/o/r/pull/4");
  EXPECT_EQ(by_id["ab-12"].cwd, wt.string());
  // Two merged branches for one id: ambiguous, numbers ascending.
  EXPECT_EQ(by_id["ab-20"].state, "UNKNOWN");
  EXPECT_EQ(by_id["ab-20"].error, "reverse-map ambiguous: 7, 8 both match branch id ab-20");
  EXPECT_EQ(err,
            "reverse-map: skipped 1 ref-less node(s) with missing or non-checkout cwd: ab-30 (heal with: jiv backlog "
            "update <id> --project <p> --cwd <path>)\n");
  // Two worktrees, one repository: one listing per kind.
  EXPECT_EQ(count(calls(), "pulls?state=closed"), 1);
  EXPECT_EQ(count(calls(), "pulls?state=open"), 1);

  // `only` leaves the others out of records and notices alike.
  ::testing::internal::CaptureStderr();
  auto just = scan_merge_drift(nodes, std::set<std::string>{"ab-12"}, &cache, query_seam);
  // ab-30 is outside `only`, so its missing checkout is not reported this time.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(just.size(), 1u);
  EXPECT_EQ(just[0].node_id, "ab-12");
  EXPECT_TRUE(scan_merge_drift({}, std::nullopt, &cache, query_seam).empty());
}

TEST_F(DriftScan, ALaterMergedReferenceWinsAndTheBudgetDefersTheRest) {
  seed({"repo", "o/r"});
  fs::path co = t::tree() / "co";
  seed({"clone", "o/r", co.string()});
  int a = pr_from(co, "ab-7");
  seed({"pr", "merge", "o/r", std::to_string(a)});
  // ab-1 has two references, 1 as its own and 2 as an additional one. ab-7 and ab-8 have none and
  // depend on branch matching.
  std::vector<Json> nodes = {node("ab-1", pr(1) + at(co) + ",\"additional_prs\":[{\"number\":2}]"),
                             node("ab-7", at(co)), node("ab-8", at(co))};
  int reads = 0;
  QuerySeam seam = [&](std::int64_t n, const std::optional<std::string>&, const std::optional<fs::path>&,
                       bool files) -> Result<merge_state::PrMergeState, PrReadError> {
    ++reads;
    // Drift reads ask for the changed files, unlike those of the open-binding scan.
    EXPECT_TRUE(files);
    if (n == 1) return Err(PrReadError::make("timed out"));
    merge_state::PrMergeState st;
    st.state = "MERGED";
    st.pr = n;
    return st;
  };
  auto t0 = std::chrono::steady_clock::now();
  int ticks = 0;
  // Every look at the clock moves it 61 seconds on. The start reads 0 and the next look 61,
  // already past the 60-second budget, so no waiting is needed.
  Clock clock = [&] { return t0 + std::chrono::seconds(61) * ticks++; };
  ::testing::internal::CaptureStderr();
  auto records = scan_merge_drift(nodes, std::nullopt, nullptr, seam, clock);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), 1u);
  // The failed read of number 1 does not end the search, and its error is dropped once number 2
  // proves merged.
  EXPECT_EQ(records[0].state, "MERGED");
  EXPECT_EQ(records[0].pr_number, 2);
  EXPECT_FALSE(records[0].error);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(err,
            "reverse-map: stopped at its 60s budget (gh is slow or degraded); deferred 2 node(s) to a later sweep: "
            "ab-7 ab-8\n");
  // The budget ran out before the branch matching asked for a listing, and without a cache the
  // references were read through the seam alone.
  EXPECT_EQ(count(calls(), "pulls?state="), 0);

  // With time to spare the same nodes are matched; a failed listing makes every node of the group unknown.
  records = scan_merge_drift(nodes, std::set<std::string>{"ab-7"}, nullptr, seam);
  ASSERT_EQ(records.size(), 1u);
  // The default clock leaves time, and branch ab-7 leads to the request merged at the top of this
  // test.
  EXPECT_EQ(records[0].pr_number, a);
  // No cache is passed in these scans, so the next one lists again and meets the failure.
  seed({"knob", "repos/o/r/pulls", "--http", "502"});
  records = scan_merge_drift(nodes, std::set<std::string>{"ab-7", "ab-8"}, nullptr, seam);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.state, "UNKNOWN");
    EXPECT_EQ(r.kind, "availability");
    // 0 stands for no pull request: the listing failed before a number could be matched.
    EXPECT_EQ(r.pr_number, 0);
    EXPECT_EQ(r.error->rfind("reverse-map gh query failed: gh api pulls (closed) failed: ", 0), 0u) << *r.error;
  }
}

TEST_F(DriftScan, OpenBindingHealsFromTheVerdicts) {
  seed({"repo", "o/r"});
  fs::path co = t::tree() / "co";
  seed({"clone", "o/r", co.string()});
  int open = pr_from(co, "ab-1");
  seed({"repo", "o/down"});
  fs::path down = t::tree() / "down";
  seed({"clone", "o/down", down.string()});
  seed({"knob", "repos/o/down/pulls", "--http", "502"});
  // ab-2, ab-3 and ab-4 already store a number, and its state decides whether it may be replaced.
  // ab-5 stores 7.5 and an additional request 3, ab-6 lives where listings fail, and ab-7 lies in
  // no repository.
  std::vector<Json> nodes = {
      node("ab-1", at(co)),
      node("ab-2", at(co) + ",\"pr_number\":12"),
      node("ab-3", at(co) + ",\"pr_number\":13"),
      node("ab-4", at(co) + ",\"pr_number\":14"),
      node("ab-5", at(co) + ",\"pr_number\":7.5,\"additional_prs\":[{\"number\":3}]"),
      node("ab-6", at(down)),
      node("ab-7", at(t::tree())),
  };
  using org_board::prs::PrVerdict;
  const std::string url = "https://github.com/o/r/pull/" + std::to_string(open);
  // All of these share one URL, whatever their number, since only its passage into the heal is
  // checked.
  auto missing = [&](const char* id, std::int64_t n) {
    return PrVerdict{n, "missing", std::string(id), url, std::string("no node carries #15 at branch"), "branch"};
  };
  int verdict_calls = 0;
  VerdictFn verdicts = [&](const Rows& rows, const std::vector<Json>& all) {
    ++verdict_calls;
    // Verdicts are formed over all nodes, not just those of the group or of `only`.
    EXPECT_EQ(all.size(), nodes.size());
    EXPECT_EQ(rows.size(), 1u);
    // Covers the verdicts in turn: missing ones that may heal, ambiguous ones with and without a
    // note, and one already bound. ab-6 is named although it belongs to the other repository, so
    // it must not be healed here.
    return std::vector<PrVerdict>{missing("ab-1", 15), missing("ab-2", 15), missing("ab-3", 15), missing("ab-4", 15),
                                  missing("ab-5", 15), missing("ab-6", 15), missing("ab-1", 16),
                                  PrVerdict{17, "ambiguous", std::nullopt, std::nullopt, std::nullopt, "branch"},
                                  PrVerdict{18, "ambiguous", std::nullopt, std::nullopt, std::string("ab-1, ab-2"), ""},
                                  PrVerdict{19, "bound", std::string("ab-1"), std::nullopt, std::nullopt, "branch"}};
  };
  std::vector<std::int64_t> reads;
  QuerySeam seam = [&](std::int64_t n, const std::optional<std::string>& repo, const std::optional<fs::path>& dir,
                       bool files) -> Result<merge_state::PrMergeState, PrReadError> {
    reads.push_back(n);
    // The stored numbers carry no URL, so the read gets no repository and relies on the directory.
    EXPECT_FALSE(repo);
    EXPECT_EQ(dir, co);
    EXPECT_FALSE(files);
    if (n == 14) return Err(PrReadError::make("HTTP 502: Bad Gateway"));
    merge_state::PrMergeState st;
    // Number 12 is closed and may be replaced; 13 is merged, so ab-3 keeps it; 14 cannot be read,
    // which gives a warning and no heal.
    st.state = n == 12 ? "CLOSED" : "MERGED";
    st.pr = n;
    return st;
  };
  ListingCache cache;
  auto [heals, warnings] = collect_open_binding_heals(nodes, std::nullopt, &cache, seam, verdicts);
  // The last field is true where a stored number is replaced, as for ab-2, and false for ab-1,
  // which had none. Heals keep the order of the verdicts.
  EXPECT_EQ(heals, (std::vector<OpenBindingHeal>{{"ab-1", 15, url, false}, {"ab-2", 15, url, true},
                                                {"ab-1", 16, url, false}}));
  // Only the three plain stored numbers are read. ab-1 has nothing to check, and ab-5 is left
  // alone without a read.
  EXPECT_EQ(reads, (std::vector<std::int64_t>{12, 13, 14}));
  // The repository whose listing failed never gets as far as the verdicts.
  EXPECT_EQ(verdict_calls, 1);
  ASSERT_EQ(warnings.size(), 3u);
  // Groups in key order: the checkout's repository, then the one whose listing fails.
  EXPECT_EQ(warnings[0], "open-binding rebind: ab-4 PR #14 unreadable (HTTP 502: Bad Gateway)");
  // Number 17 is ambiguous too but carries no note, and it gives no warning.
  EXPECT_EQ(warnings[1], "open PR #18 binding ambiguous: ab-1, ab-2");
  EXPECT_EQ(warnings[2].rfind("open-binding gh query failed (" + down.string() + "): gh api pulls (open) failed: ", 0),
            0u)
      << warnings[2];
  EXPECT_EQ(count(calls(), "repos/o/r/pulls?state=open"), 1);

  // Only the named node can be healed; the verdicts still see every node.
  reads.clear();
  std::tie(heals, warnings) = collect_open_binding_heals(nodes, std::set<std::string>{"ab-2"}, &cache, seam, verdicts);
  // Verdicts for the other nodes are still returned, but `only` keeps them from becoming heals.
  EXPECT_EQ(heals, (std::vector<OpenBindingHeal>{{"ab-2", 15, url, true}}));

  // The budget, through the clock.
  auto t0 = std::chrono::steady_clock::now();
  int ticks = 0;
  // The same jumping clock as in the budget test above: the second look is past the limit.
  Clock clock = [&] { return t0 + std::chrono::seconds(61) * ticks++; };
  std::tie(heals, warnings) = collect_open_binding_heals(nodes, std::set<std::string>{"ab-1", "ab-6"}, &cache, seam,
                                                         verdicts, clock);
  EXPECT_TRUE(heals.empty());
  ASSERT_EQ(warnings.size(), 1u);
  // Both nodes are deferred although they belong to different repositories, because the budget
  // covers the whole scan and not one group.
  EXPECT_EQ(warnings[0].rfind("open-binding scan stopped at its 60s budget (gh is slow or degraded); deferred 2 "
                              "node(s) to a later sweep: ",
                              0),
            0u)
      << warnings[0];

  // As built, the verdicts bind nothing, so nothing is proposed.
  std::tie(heals, warnings) = collect_open_binding_heals(nodes, std::nullopt, &cache, seam);
  EXPECT_TRUE(heals.empty());
}

}  // namespace
}  // namespace jiv::backlog::drift_scan
