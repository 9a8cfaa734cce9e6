// The GitHub model against the command lines, fields and exit codes the
// backlog's readers rely on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// Drives the fake `gh`, the `fake-github` seeder and the ssh shim as child processes and checks
// what they print and the status they exit with. A test builds state with seed(), moves commits
// with real git through sh(), then asks gh() and compares the answer. The processes share no
// memory: what one changes reaches the next through the fake directory, whose path env_ hands to
// each of them. Order therefore matters: a repository is seeded before it is cloned, and seeding
// that changes a pull follows the call that opened it.
class GithubModel : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    env_ = {{"JIV_FAKE_DIR", fake_.string()},
            {"GIT_SSH_COMMAND", t::fake_bin("github-ssh").string()},
            {"GIT_AUTHOR_NAME", "t"},
            {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
            {"GIT_COMMITTER_NAME", "t"},
            {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
  }
  // The words are taken by value because the program's path is put in front of them; a caller can
  // use its own list again.
  t::ProcResult seed(std::vector<std::string> words) {
    words.insert(words.begin(), t::fake_bin("fake-github").string());
    return t::run(words, {env_, "", std::nullopt, std::nullopt, 60000});
  }
  // `cwd` matters for calls that name no repository: the answer then depends on the checkout they
  // run in. Calls with `--repo`, `-R` or an `api` path are made without it in many tests.
  t::ProcResult gh(std::vector<std::string> words, const std::optional<fs::path>& cwd = std::nullopt) {
    words.insert(words.begin(), t::fake_bin("gh").string());
    return t::run(words, {env_, "", std::nullopt, cwd, 60000});
  }
  // Going through a shell allows `&&` chains and loops. The script gets the same env_, so its git
  // commands also use the shim.
  t::ProcResult sh(const std::string& script, const fs::path& cwd) {
    return t::run({"/bin/sh", "-c", script}, {env_, "", std::nullopt, cwd, 60000});
  }
  // A repository with branch `b` pushed through the ssh shim, `files` changed on it.
  fs::path repo_with_branch(const std::string& slug, const std::string& b, int files) {
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so
    // compiles only in a function returning void.
    EXPECT_EQ(seed({"repo", slug}).exit_code, 0);
    // The directory is named after the branch, so branch `a` lands in co-a.
    // PrListGivesNumberAndStateNewestFirst rebuilds that name by hand and must follow a change
    // here.
    fs::path dir = t::tree() / ("co-" + b);
    auto c = seed({"clone", slug, dir.string()});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    // Writes d/f0 up to d/f<files-1>, each holding its own index: 3 gives d/f0, d/f1 and d/f2. `b`
    // goes into the shell text unquoted, so it must be a plain word. `files` must be at least 1,
    // since git refuses a commit with nothing in it.
    std::string script = "git checkout -q -b " + b + " && mkdir -p d && i=0; while [ $i -lt " +
                         std::to_string(files) + " ]; do echo $i > d/f$i; i=$((i+1)); done; git add -A && " +
                         "git commit -qm work && git push -q origin " + b;
    // The checkout stays on the new branch afterwards. Tests rely on that when they read HEAD or
    // ask for the pull of the current branch.
    auto r = sh(script, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir;
  }
  // Parsing throws on text that is not JSON, so an empty or broken answer ends the test there.
  // Json is the ordered variant, whose objects compare equal only when their keys come in the same
  // order; comparisons with a parsed literal thus check field order too.
  static Json json(const t::ProcResult& r) { return Json::parse(r.out); }

  fs::path fake_;
  // The values are optional so that a test can pass a variable with no value, as the review test
  // does for GH_TOKEN.
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(GithubModel, APushedBranchOpenedMergedAndReadAsGithubAnswers) {
  fs::path co = repo_with_branch("acme/widgets", "ab-12-fix", 3);
  // The clone's origin is the GitHub address and not the bare repository's path, which is what
  // sends later fetches and pushes through the shim.
  EXPECT_EQ(sh("git remote get-url origin", co).out, "git@github.com:acme/widgets.git\n");
  auto opened = seed({"pr", "open", "acme/widgets", "--head", "ab-12-fix", "--title", "Fix ab-12", "--body", "b"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, "1\n");

  // The extra flag stands before the path here and is left out of the later reads; both forms must
  // be answered.
  auto pr = json(gh({"api", "--allow-escape-sequences", "repos/acme/widgets/pulls/1"}));
  EXPECT_EQ(pr["state"], "open");
  EXPECT_EQ(pr["merged"], false);
  EXPECT_EQ(pr["html_url"], "https://github.com/acme/widgets/pull/1");
  EXPECT_EQ(pr["head"]["ref"], "ab-12-fix");
  EXPECT_EQ(pr["head"]["repo"]["full_name"], "acme/widgets");
  EXPECT_EQ(pr["user"]["login"], "fake-user");
  EXPECT_EQ(pr["author_association"], "MEMBER");  // the opener's own association, unless seeded otherwise
  EXPECT_EQ(pr["base"]["repo"]["full_name"], "acme/widgets");
  auto files = json(gh({"api", "repos/acme/widgets/pulls/1/files?per_page=100&page=1"}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["filename"], "d/f0");

  auto merged = seed({"pr", "merge", "acme/widgets", "1"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  pr = json(gh({"api", "repos/acme/widgets/pulls/1"}));
  EXPECT_EQ(pr["state"], "closed");
  EXPECT_EQ(pr["merged"], true);
  EXPECT_TRUE(pr["merged_at"].is_string());
  // The seeder prints the merge commit's id and a newline, so the id from the API needs the
  // newline added before the two can match.
  EXPECT_EQ(pr["merge_commit_sha"].get<std::string>() + "\n", merged.out);
  // The merge commit is real: a fetch through the shim brings it, with both parents.
  auto fetched = sh("git fetch -q origin && git rev-list --parents -n1 origin/main", co);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  // `rev-list --parents` prints the commit followed by its parents, separated by spaces. rfind
  // with position 0 tests only the start of the text, and two spaces on the line mean two parents.
  EXPECT_EQ(fetched.out.rfind(pr["merge_commit_sha"].get<std::string>() + " ", 0), 0u);
  EXPECT_EQ(std::count(fetched.out.begin(), fetched.out.end(), ' '), 2);

  // List rows carry merged_at and no merged, as GitHub sends them.
  auto closed = json(gh({"api", "repos/acme/widgets/pulls?state=closed&per_page=100&page=1"}));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].contains("merged"));
  EXPECT_TRUE(closed[0]["merged_at"].is_string());
  EXPECT_TRUE(json(gh({"api", "repos/acme/widgets/pulls?state=open&per_page=100&page=1"})).empty());

  // No `--repo` is given, so the repository comes from the checkout. `pr view` has one word,
  // MERGED, for what the API read above tells with state "closed" and merged true.
  auto view = json(gh({"pr", "view", "1", "--json", "number,body,url,state,mergedAt,files"}, co));
  EXPECT_EQ(view["state"], "MERGED");
  EXPECT_EQ(view["files"][2]["path"], "d/f2");
  EXPECT_EQ(view["url"], "https://github.com/acme/widgets/pull/1");
  EXPECT_FALSE(view.contains("title"));
  EXPECT_EQ(json(gh({"pr", "view", "1", "--json", "state", "--repo", "acme/widgets"}))["state"], "MERGED");
  EXPECT_EQ(json(gh({"pr", "view", "1", "--json", "reviews"}, co))["reviews"], Json::array());
  ASSERT_EQ(seed({"pr", "review", "acme/widgets", "1", "Docs-Checker[bot]", "--state", "APPROVED"}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "review", "acme/widgets", "1", "alice"}).exit_code, 0);
  // The refused review must leave no trace: the list read next holds just the two accepted ones,
  // in the order they were seeded, with COMMENTED where no `--state` was given.
  EXPECT_EQ(seed({"pr", "review", "acme/widgets", "9", "bob"}).exit_code, 2) << "no such PR";
  EXPECT_EQ(json(gh({"pr", "view", "1", "--json", "reviews", "--repo", "acme/widgets"}))["reviews"],
            Json::parse(R"([{"author":{"login":"Docs-Checker[bot]"},"state":"APPROVED"},)"
                        R"({"author":{"login":"alice"},"state":"COMMENTED"}])"));
  EXPECT_EQ(gh({"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}, co).out, "acme/widgets\n");
}

TEST_F(GithubModel, ADraftIsMadeReadyOnceAndOtherPullsAreAnsweredAsGhAnswers) {
  fs::path co = repo_with_branch("acme/widgets", "ab-1", 1);
  // Three pulls share one head branch and differ only in condition: 1 is an open draft, 2 was
  // never a draft, and 3 is a draft that gets closed.
  ASSERT_EQ(seed({"pr", "open", "acme/widgets", "--head", "ab-1", "--draft"}).out, "1\n");
  ASSERT_EQ(seed({"pr", "open", "acme/widgets", "--head", "ab-1"}).out, "2\n");
  ASSERT_EQ(seed({"pr", "open", "acme/widgets", "--head", "ab-1", "--draft"}).out, "3\n");
  ASSERT_EQ(seed({"pr", "close", "acme/widgets", "3"}).exit_code, 0);
  // Asks gh anew on each call, so the same helper shows pull 1 as a draft before the table runs
  // and as ready after it.
  auto draft = [&](const char* n) { return json(gh({"pr", "view", n, "--json", "isDraft"}, co))["isDraft"]; };
  EXPECT_EQ(draft("1"), true);
  EXPECT_EQ(draft("2"), false);
  // The rows run in order and build on each other: the second repeats the first on the same pull
  // and gets the "already" answer only because the first changed the state. The notices about a
  // pull that exists are expected on stderr, the one for number 9 on stdout.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"pr", "ready", "1"}, 0, "", "✓ Pull request acme/widgets#1 is marked as \"ready for review\"\n"},
      {{"pr", "ready", "1", "--repo", "acme/widgets"}, 0, "",
       "! Pull request acme/widgets#1 is already \"ready for review\"\n"},
      {{"pr", "ready", "3"}, 1, "",
       "Pull request acme/widgets#3 is closed. Only draft pull requests can be marked as \"ready for review\"\n"},
      {{"pr", "ready", "9"}, 1, "no PR\n", ""},
  };
  for (const auto& c : cases) {
    auto r = gh(c.words, co);
    EXPECT_EQ(r.exit_code, c.code) << c.words[2];
    EXPECT_EQ(r.out, c.out) << c.words[2];
    EXPECT_EQ(r.err, c.err) << c.words[2];
  }
  EXPECT_EQ(draft("1"), false);
}

TEST_F(GithubModel, ListingsPageNewestFirstAndFilesPageByTheDiff) {
  // 150 files is more than one page of 100, so the file listing has to split into 100 and 50.
  repo_with_branch("o/r", "big", 150);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "big"}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "close", "o/r", "2"}).exit_code, 0);
  // With pull 2 closed, the open ones are 3 and 1. At one row a page, page 1 holds 3, page 2 holds
  // 1 and page 3 is empty, which works out only if the state filter is applied before the paging.
  auto open = json(gh({"api", "repos/o/r/pulls?state=open&per_page=1&page=1"}));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["number"], 3);
  EXPECT_EQ(json(gh({"api", "repos/o/r/pulls?state=open&per_page=1&page=2"}))[0]["number"], 1);
  EXPECT_TRUE(json(gh({"api", "repos/o/r/pulls?state=open&per_page=1&page=3"})).empty());
  auto closed = json(gh({"api", "repos/o/r/pulls?state=closed&per_page=100&page=1"}));
  ASSERT_EQ(closed.size(), 1u);
  // A closed row without merged_at was closed unmerged. As list rows have no `merged` field, this
  // is how a reader tells the two apart.
  EXPECT_TRUE(closed[0]["merged_at"].is_null());
  EXPECT_EQ(json(gh({"api", "repos/o/r/pulls/1/files?per_page=100&page=1"})).size(), 100u);
  EXPECT_EQ(json(gh({"api", "repos/o/r/pulls/1/files?per_page=100&page=2"})).size(), 50u);
}

TEST_F(GithubModel, RevertIsAMergedPrNamingTheReverted) {
  repo_with_branch("o/r", "feat", 1);
  ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "feat", "--title", "Add feat"}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "merge", "o/r", "1"}).exit_code, 0);
  // The revert takes the next free number, 2, and is merged at once with no separate `pr merge`.
  // It undoes a merge, so pull 1 is merged first.
  auto r = seed({"revert", "o/r", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  auto pr = json(gh({"api", "repos/o/r/pulls/2"}));
  EXPECT_EQ(pr["title"], "Revert \"Add feat\"");
  EXPECT_EQ(pr["body"], "Reverts o/r#1");
  EXPECT_EQ(pr["merged"], true);
  // Undoing the change touches the same path that the change added.
  EXPECT_EQ(json(gh({"api", "repos/o/r/pulls/2/files?per_page=100&page=1"}))[0]["filename"], "d/f0");
}

TEST_F(GithubModel, FailuresCarryTheWordsGhPrints) {
  ASSERT_EQ(seed({"repo", "o/r"}).exit_code, 0);
  // A knob or logout set by one row stays in force for the rows after it, so their order counts.
  // The 502 row replaces the 401 set on the same path, and logout comes last because it makes
  // calls exit with 4.
  struct Case {
    std::vector<std::string> knob;  // empty: none
    std::vector<std::string> gh;
    int exit;
    const char* err;
    const char* out;
  } cases[] = {
      {{}, {"api", "repos/o/r/pulls/9"}, 1, "Not Found (HTTP 404)", "Not Found"},
      {{}, {"api", "repos/o/nothing/pulls/1"}, 1, "Not Found (HTTP 404)", ""},
      {{}, {"pr", "view", "9", "--json", "state", "--repo", "o/r"}, 1, "Could not resolve to a PullRequest", ""},
      {{"knob", "repos/o/r/pulls/9", "--http", "401"}, {"api", "repos/o/r/pulls/9"}, 1, "Bad credentials (HTTP 401)", ""},
      {{"knob", "repos/o/r/pulls/9", "--http", "502"}, {"api", "repos/o/r/pulls/9"}, 1, "Bad Gateway (HTTP 502)", ""},
      {{"knob", "repos/o/r/pulls", "--garbage"}, {"api", "repos/o/r/pulls?state=open&per_page=100&page=1"}, 0, "",
       "<html>"},
      {{"knob", "repos/o/r/pulls/9", "--graphql"}, {"pr", "view", "9", "--json", "state", "--repo", "o/r"}, 1,
       "Could not resolve to a PullRequest with the number of 9", ""},
      {{"logout"}, {"api", "repos/o/r/pulls"}, 4, "gh auth login", ""},
  };
  for (const auto& c : cases) {
    // A knob that could not be set would leave its row testing something else, so the test stops
    // there.
    if (!c.knob.empty()) {
      ASSERT_EQ(seed(c.knob).exit_code, 0);
    }
    auto r = gh(c.gh);
    EXPECT_EQ(r.exit_code, c.exit) << c.gh[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.gh[1] << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.gh[1] << ": " << r.out;
  }
  // Undoes the logout and the knob on pull 9. The last read then exits with 1 for a missing pull,
  // as in the first row, and no longer with 4.
  ASSERT_EQ(seed({"login"}).exit_code, 0);
  ASSERT_EQ(seed({"knob", "repos/o/r/pulls/9", "--clear"}).exit_code, 0);
  EXPECT_EQ(gh({"api", "repos/o/r/pulls/9"}).exit_code, 1);
  // Every call is logged where the tests count them.
  std::string log = t::read_file(fake_ / "calls.jsonl");
  // The table makes eight gh calls and the read after the login is the ninth. The check is a lower
  // bound, so further lines in the log do no harm.
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 9);
}

// The listing the health report reads: every state, newest first, only the
// two fields, and nothing but that exact call.
TEST_F(GithubModel, PrListGivesNumberAndStateNewestFirst) {
  repo_with_branch("o/r", "a", 1);
  const fs::path dir = t::tree() / "co-a";
  // Both branches start from main and not from `a`, so each of the three pulls carries only its
  // own change.
  ASSERT_EQ(sh("git checkout -q -b b main && echo b > b && git add b && git commit -qm b && git push -q origin b && "
               "git checkout -q -b c main && echo c > c && git add c && git commit -qm c && git push -q origin c",
               dir)
                .exit_code,
            0);
  // The pulls get the numbers 1, 2 and 3 for a, b and c. Merging 1 and closing 2 leaves one pull
  // in each state.
  for (const char* b : {"a", "b", "c"}) ASSERT_EQ(seed({"pr", "open", "o/r", "--head", b}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "merge", "o/r", "1"}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "close", "o/r", "2"}).exit_code, 0);
  // Kept as a list because the refusals below change one word by position: 5 is the limit, 7 the
  // repository and 9 the fields. Adding or moving a word here shifts those indexes.
  const std::vector<std::string> list{"pr",     "list", "--state", "all",    "--limit",
                                      "200",    "--repo", "o/r",   "--json", "number,state"};
  auto r = gh(list);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as raw text, which also fixes the key order, the spacing and the final newline.
  EXPECT_EQ(r.out, "[{\"number\":3,\"state\":\"OPEN\"},{\"number\":2,\"state\":\"CLOSED\"},"
                   "{\"number\":1,\"state\":\"MERGED\"}]\n");
  // A merge is a real commit on the default branch.
  auto log = sh("git --git-dir " + (fake_ / "github" / "o" / "r.git").string() + " log -1 --format=%s main", dir);
  // Git reads the bare repository directly, so the merge shows up without a fetch into the
  // checkout.
  EXPECT_NE(log.out.find("Merge pull request #1"), std::string::npos) << log.out;

  auto unknown = list;
  unknown[7] = "o/nothing";
  auto u = gh(unknown);
  EXPECT_EQ(u.exit_code, 1);
  // Exactly one newline means the error is a single line.
  EXPECT_EQ(std::count(u.err.begin(), u.err.end(), '\n'), 1) << u.err;
  auto fields = list;
  // With `--state all`, a further field or another limit is refused. The open listing tested below
  // takes both.
  fields[9] = "number,state,title";
  EXPECT_EQ(gh(fields).exit_code, 1);
  auto limit = list;
  limit[5] = "30";
  EXPECT_EQ(gh(limit).exit_code, 1);
  ASSERT_EQ(seed({"logout"}).exit_code, 0);
  // A logged-out listing exits with 4, yet `--version` still works because it needs no login.
  EXPECT_EQ(gh(list).exit_code, 4);
  EXPECT_EQ(gh({"--version"}).exit_code, 0);
}

// The board's listing: the open PRs of the checkout's repository, newest
// first, capped by --limit, each with the merge state word, the head's checks
// and whether the head lives in another repository; a knob fails it as GitHub would.
TEST_F(GithubModel, TheOpenListingCarriesMergeStateChecksAndOrigin) {
  const fs::path co = repo_with_branch("o/r", "a", 1);
  ASSERT_EQ(sh("git checkout -q -b b main && echo b > b && git add b && git commit -qm b && git push -q origin b", co)
                .exit_code,
            0);
  ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "a", "--title", "A", "--body", "Fixes ab12-c3d4"}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "b", "--mergeable", "CONFLICTING", "--checks",
                  R"([{"name":"ci","status":"COMPLETED","conclusion":"FAILURE"},{"context":"ext","state":"PENDING"}])"})
                .exit_code,
            0);
  // This pull is opened from another repository and closed, so it uses up number 3 and must not
  // appear in the open listing.
  ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "a", "--head-repo", "fork/r"}).exit_code, 0);
  ASSERT_EQ(seed({"pr", "close", "o/r", "3"}).exit_code, 0);
  // `--checks` needs a JSON array, so an object is refused with status 2. The refused call takes
  // no number: the next pull is 4.
  ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "b", "--checks", "{}"}).exit_code, 2);
  ASSERT_EQ(seed({"pr", "open", "o/r", "--head", "a", "--head-repo", "fork/r", "--title", "F"}).exit_code, 0);
  const std::string fields = "number,title,mergeable,statusCheckRollup,headRefName,isCrossRepository,url,body";
  auto r = gh({"pr", "list", "--state", "open", "--limit", "5", "--json", fields}, co);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The check entries come back just as they were seeded, and a pull opened without `--checks` has
  // an empty array. The missing title and body of pull 2 become "PR 2" and an empty text.
  EXPECT_EQ(json(r), Json::parse(R"([
    {"number":4,"title":"F","mergeable":"MERGEABLE","statusCheckRollup":[],"headRefName":"a","isCrossRepository":true,
     "url":"https://github.com/o/r/pull/4","body":""},
    {"number":2,"title":"PR 2","mergeable":"CONFLICTING",
     "statusCheckRollup":[{"name":"ci","status":"COMPLETED","conclusion":"FAILURE"},{"context":"ext","state":"PENDING"}],
     "headRefName":"b","isCrossRepository":false,"url":"https://github.com/o/r/pull/2","body":""},
    {"number":1,"title":"A","mergeable":"MERGEABLE","statusCheckRollup":[],"headRefName":"a","isCrossRepository":false,
     "url":"https://github.com/o/r/pull/1","body":"Fixes ab12-c3d4"}])"));
  // Pulls 4, 2 and 1 are open; the limit keeps the newest.
  r = gh({"pr", "list", "--state", "open", "--limit", "1", "--json", "number,state"}, co);
  EXPECT_EQ(r.out, "[{\"number\":4,\"state\":\"OPEN\"}]\n");
  // `author` is refused in a listing although `pr view` answers it.
  EXPECT_EQ(gh({"pr", "list", "--state", "open", "--limit", "1", "--json", "number,author"}, co).exit_code, 1);
  // The knob is set on the API path of the pulls, yet it makes `pr list` fail as well.
  ASSERT_EQ(seed({"knob", "repos/o/r/pulls", "--http", "502"}).exit_code, 0);
  EXPECT_EQ(gh({"pr", "list", "--state", "open", "--limit", "5", "--json", fields}, co).exit_code, 1);
}

TEST_F(GithubModel, APlainPathOriginIsNamedByRepoViewAndOtherAddressesAreRefused) {
  ASSERT_EQ(seed({"repo", "o/r"}).exit_code, 0);
  fs::path co = t::tree() / "plain";
  // Cloned by path, so origin is a directory and not a GitHub address; the owner and name must
  // still come out as o/r.
  ASSERT_EQ(sh("git clone -q " + (fake_ / "github/o/r.git").string() + " " + co.string(), t::tree()).exit_code, 0);
  EXPECT_EQ(gh({"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}, co).out, "o/r\n");
  fs::path lone = t::tree() / "lone";
  ASSERT_EQ(sh("git init -q " + lone.string(), t::tree()).exit_code, 0);
  // A fresh `git init` has no origin, so there is no repository to name.
  EXPECT_EQ(gh({"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}, lone).exit_code, 1);
  // The commands are joined with `;`, so the status is that of the second clone, for a repository
  // that was not seeded. Git removes the directory it made for a failed clone, hence no `y`.
  auto r = sh("git clone -q git@github.com:o/../x.git x 2>&1; git clone -q git@github.com:o/none.git y", t::tree());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(t::tree() / "y"));
}

TEST_F(GithubModel, WithoutAModelTheFixtureModeAnswers) {
  t::write_file(fake_ / "gh" / "pr list.out", "fixture\n");
  EXPECT_EQ(gh({"pr", "list"}).out, "fixture\n");
}

TEST_F(GithubModel, AutoMergeArmedShowsOnThePullAndIsReallyDisarmed) {
  fs::path co = repo_with_branch("acme/widgets", "ab-13-arm", 1);
  ASSERT_EQ(seed({"pr", "open", "acme/widgets", "--head", "ab-13-arm"}).exit_code, 0);
  EXPECT_TRUE(json(gh({"api", "repos/acme/widgets/pulls/1"}))["auto_merge"].is_null());

  // The method given here comes back as merge_method; before arming, and again after disarming,
  // auto_merge is null.
  ASSERT_EQ(seed({"pr", "arm", "acme/widgets", "1", "--method", "rebase"}).exit_code, 0);
  auto pr = json(gh({"api", "repos/acme/widgets/pulls/1"}));
  EXPECT_EQ(pr["auto_merge"]["merge_method"], "rebase");

  auto off = gh({"pr", "merge", "1", "--disable-auto"}, co);
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_TRUE(json(gh({"api", "repos/acme/widgets/pulls/1"}))["auto_merge"].is_null());

  // Nothing armed any more, and no such PR: GitHub refuses both.
  auto again = gh({"pr", "merge", "1", "--disable-auto"}, co);
  // The same command succeeded a moment ago, so this refusal shows that the first call changed the
  // stored state and did not merely report success.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("Can't disable auto-merge"), std::string::npos) << again.err;
  EXPECT_EQ(gh({"pr", "merge", "9", "--disable-auto"}, co).exit_code, 1);
  EXPECT_NE(seed({"pr", "arm", "acme/widgets", "9"}).exit_code, 0);
}

// The review publisher's calls: the PR read of the checked-out branch, a review
// POST acting as the login its token maps to and pinned to the head, the
// decision read back, and an issue's comments written and read in raw pages.
TEST_F(GithubModel, ReviewsPostedUnderATokensLoginAndCommentsReadInPages) {
  fs::path co = repo_with_branch("acme/widgets", "ab-12-fix", 1);
  ASSERT_EQ(seed({"pr", "open", "acme/widgets", "--head", "ab-12-fix", "--author", "alice"}).exit_code, 0);
  ASSERT_EQ(seed({"token", "tok-1", "jiv-bot"}).exit_code, 0);
  // Keeps the 40 hex digits of the commit id and drops the newline git prints after it.
  const std::string head = sh("git rev-parse HEAD", co).out.substr(0, 40);
  // No number is given: the pull is found through the branch the checkout is on. The text
  // comparison that follows pins the fields to the order they were asked in.
  const Json view = json(gh({"pr", "view", "--json", "number,author,headRefOid,url"}, co));
  EXPECT_EQ(view.dump(), R"({"number":1,"author":{"login":"alice"},"headRefOid":")" + head +
                             R"(","url":"https://github.com/acme/widgets/pull/1"})");
  const std::vector<std::string> decision = {"pr", "view", "1", "--json", "reviewDecision", "--jq", ".reviewDecision"};
  EXPECT_EQ(gh(decision, co).out, "REVIEW_REQUIRED\n");

  // gh() passes env_ as it is at the time of the call, so the token is set just before and erased
  // right after; otherwise later reads would run under it. The body "a b=c" holds a second equals
  // sign, so a field has to be split at its first one only.
  auto post = [&](const std::optional<std::string>& token, const std::string& event, const std::string& commit) {
    env_["GH_TOKEN"] = token;
    auto r = gh({"api", "-X", "POST", "/repos/acme/widgets/pulls/1/reviews", "-f", "event=" + event, "-f",
                 "commit_id=" + commit, "-f", "body=a b=c"},
                co);
    env_.erase("GH_TOKEN");
    return r;
  };
  const auto unknown = post("tok-2", "APPROVE", head);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "HTTP 401: Bad credentials\n");
  // A valid token but a commit that is not the head: the review is refused with 422, and the
  // decision read next is unchanged.
  const auto moved = post("tok-1", "APPROVE", std::string(40, '0'));
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_EQ(moved.err.rfind("HTTP 422: ", 0), 0u) << moved.err;
  EXPECT_EQ(gh(decision, co).out, "REVIEW_REQUIRED\n") << "a refused review records nothing";
  const auto approved = post("tok-1", "APPROVE", head);
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  // The API's answer puts the reviewer under `user`, while `pr view` below puts the same login
  // under `author`.
  EXPECT_EQ(json(approved)["user"]["login"], "jiv-bot");
  EXPECT_EQ(gh(decision, co).out, "APPROVED\n");
  const Json reviews = json(gh({"pr", "view", "1", "--json", "reviews"}, co))["reviews"];
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["author"]["login"], "jiv-bot");
  EXPECT_EQ(reviews[0]["body"], "a b=c");
  // Without a token the call is gh's own login's; its change request outweighs.
  ASSERT_EQ(post(std::nullopt, "REQUEST_CHANGES", head).exit_code, 0);
  EXPECT_EQ(gh(decision, co).out, "CHANGES_REQUESTED\n");

  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(gh({"api", "-X", "POST", "/repos/acme/widgets/issues/1/comments", "-f", "body=c" + std::to_string(i)}, co)
                  .exit_code,
              0);
  // Three comments at two a page make pages of two and one. `--paginate` prints the arrays back to
  // back, so the output as a whole is not one JSON document; it is compared as text because json()
  // would throw on it.
  const auto pages = gh({"api", "--paginate", "/repos/acme/widgets/issues/1/comments?per_page=2"}, co);
  ASSERT_EQ(pages.exit_code, 0) << pages.err;
  EXPECT_EQ(pages.out,
            R"j([{"id":1,"user":{"login":"fake-user"},"body":"c0"},{"id":2,"user":{"login":"fake-user"},"body":"c1"}][{"id":3,"user":{"login":"fake-user"},"body":"c2"}])j"
            "\n");
  EXPECT_EQ(gh({"api", "/repos/acme/widgets/issues/1/comments?per_page=2&page=2"}, co).out,
            R"([{"id":3,"user":{"login":"fake-user"},"body":"c2"}])" "\n");
  // Number 2 was never opened, so its comments are an error and not an empty list.
  EXPECT_EQ(gh({"api", "--paginate", "repos/acme/widgets/issues/2/comments"}, co).exit_code, 1);

  // The new branch has the same commit as the pull's head but no pull of its own, so the lookup
  // must go by branch name.
  sh("git checkout -q -b nobody", co);
  EXPECT_EQ(gh({"pr", "view", "--json", "number"}, co).exit_code, 1);
}

using GithubModelIssues = GithubModel;

TEST_F(GithubModelIssues, ListedViewedAndClosedAsGhAnswers) {
  // Opening an issue is enough to make acme/app known; no `repo` call comes first. The creation
  // times are given so that the listings can be compared in full.
  ASSERT_EQ(seed({"issue", "open", "acme/app", "--title", "First", "--body", "b1", "--created", "2024-04-01T00:00:00Z"}).out,
            "1\n");
  ASSERT_EQ(seed({"issue", "open", "acme/app", "--title", "Second", "--created", "2024-04-02T00:00:00Z"}).out, "2\n");
  ASSERT_EQ(seed({"issue", "open", "acme/app", "--title", "Third", "--created", "2024-04-03T00:00:00Z"}).out, "3\n");
  // The two closing times lie one second apart on either side of midnight, so the date search
  // below must drop issue 1 and keep issue 2.
  ASSERT_EQ(seed({"issue", "close", "acme/app", "1", "--at", "2024-04-30T23:59:59Z"}).exit_code, 0);
  ASSERT_EQ(seed({"issue", "close", "acme/app", "2", "--at", "2024-05-01T00:00:00Z"}).exit_code, 0);

  // Newest first, only the fields asked, the state in upper case, the limit applied.
  auto open = gh({"issue", "list", "-R", "acme/app", "--state", "open", "--json", "number,state,url", "--limit", "5"});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(json(open), Json::parse(R"([{"number":3,"state":"OPEN","url":"https://github.com/acme/app/issues/3"}])"));
  auto closed = gh({"issue", "list", "-R", "acme/app", "--state", "closed", "--search", "closed:>=2024-05-01", "--json",
                    "number,title,state,createdAt,closedAt,body,url", "--limit", "200"});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(json(closed), Json::parse(R"([{"number":2,"title":"Second","state":"CLOSED","createdAt":"2024-04-02T00:00:00Z",
      "closedAt":"2024-05-01T00:00:00Z","body":"","url":"https://github.com/acme/app/issues/2"}])"));
  // Issues 1 and 2 are both closed; a limit of 1 keeps the newer one, 2.
  auto both = gh({"issue", "list", "-R", "acme/app", "--state", "closed", "--json", "number", "--limit", "1"});
  EXPECT_EQ(json(both), Json::parse(R"([{"number":2}])"));

  auto view = gh({"issue", "view", "1", "-R", "acme/app", "--json", "title,state,body,url"});
  ASSERT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(json(view),
            Json::parse(R"({"title":"First","state":"CLOSED","body":"b1","url":"https://github.com/acme/app/issues/1"})"));

  // Issue 3 is closed through gh and not by the seeder, and the state read back shows that the
  // change was stored.
  EXPECT_EQ(gh({"issue", "close", "3", "-R", "acme/app"}).exit_code, 0);
  auto after = gh({"issue", "view", "3", "-R", "acme/app", "--json", "state"});
  EXPECT_EQ(json(after), Json::parse(R"({"state":"CLOSED"})"));
}

TEST_F(GithubModelIssues, MissingIssuesAndRepositoriesCannotBeResolved) {
  ASSERT_EQ(seed({"issue", "open", "acme/app", "--title", "Only"}).exit_code, 0);
  struct Case {
    std::vector<std::string> words;
  };
  // The first two rows miss the issue in a known repository, the last two miss the repository
  // itself. Both kinds must fail with the same words on stderr.
  const Case cases[] = {
      {{"issue", "view", "9", "-R", "acme/app", "--json", "title"}},
      {{"issue", "close", "9", "-R", "acme/app"}},
      {{"issue", "view", "1", "-R", "acme/nope", "--json", "title"}},
      {{"issue", "list", "-R", "acme/nope", "--state", "open", "--json", "number", "--limit", "5"}},
  };
  for (const auto& c : cases) {
    auto r = gh(c.words);
    EXPECT_EQ(r.exit_code, 1) << c.words[1];
    EXPECT_NE(r.err.find("Could not resolve"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A field gh does not know is refused, as gh refuses it.
  EXPECT_EQ(gh({"issue", "view", "1", "-R", "acme/app", "--json", "labels"}).exit_code, 1);
}

}  // namespace
