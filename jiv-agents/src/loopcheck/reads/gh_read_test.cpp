#include "loopcheck/reads/gh_read.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::gh_read {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// A gh stand-in at `path`: prints `out` and `err` and exits with `code`, logging its argv.
std::string stand_in(const fs::path& path, const std::string& out, const std::string& err, int code) {
  write_file(tree() / "gh-out", out);
  write_file(tree() / "gh-err", err);
  write_file(path, "#!/bin/sh\necho \"$@\" >> " + (tree() / "gh-argv").string() + "\ncat " +
                       (tree() / "gh-out").string() + "\ncat " + (tree() / "gh-err").string() + " >&2\nexit " +
                       std::to_string(code) + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(PrView, AnswersByExitAndOutput) {
  read_bounds::disarm();
  fs::path gh = tree() / "bin" / "gh";
  std::string long_err(300, 'x');
  struct Case {
    std::string out, err;
    int code;
    std::string want;  // "none", "view", or "error:<label>:<detail>"
  };
  // The first row has the no-PR message in mixed case, so the match must ignore case. In the
  // second, the error text is 302 bytes, two for the accented letter and 300 for the x's, and the
  // last 200 are all x. The third exits with 0 but prints no JSON, which is a parse failure with
  // an empty detail.
  const Case cases[] = {
      {"", "No Pull Requests Found for branch", 1, "none"},
      {"", "é" + long_err, 1, "error:pr_view:" + std::string(200, 'x')},
      {"not json", "", 0, "error:pr_view_parse:"},
      {R"({"state":"OPEN","headRefOid":"abc"})", "", 0, "view"},
  };
  for (const auto& c : cases) {
    auto r = read_pr_view(stand_in(gh, c.out, c.err, c.code), tree(), std::string("feat"));
    if (c.want == "none") {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else if (c.want == "view") {
      // There are two layers: the result says whether the read worked, the optional inside it
      // whether a PR exists. A missing PR is therefore a success that holds nothing.
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((**r)["state"], "OPEN");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ("error:" + r.error().label + ":" + r.error().detail, c.want);
    }
  }
  // The log holds all four calls, hence a search and not a comparison. The branch must directly
  // follow the view command, and the field list is pinned because read_pr_info takes its members
  // from this view.
  EXPECT_NE(jiv::testing::read_file(tree() / "gh-argv")
                .find("pr view feat --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author"),
            std::string::npos);
}

TEST(PrView, AdapterLabelsAndTheHeadOid) {
  read_bounds::disarm();
  fs::path adapter = tree() / "adapters" / "jiv-gh-loopcheck";
  auto bad = read_pr_view(stand_in(adapter, "{", "", 0), tree(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().label, "pr_info_rest_parse");
  EXPECT_FALSE(is_graphql_read("pr_info_rest"));
  EXPECT_TRUE(is_graphql_read("pr_checks_parse"));
  // Just the file name is swapped: a directory in front is kept, a bare name stays bare, and a
  // plain gh comes back as it was.
  EXPECT_EQ(coverage_adapter(adapter.string()), (tree() / "adapters" / "jiv-gh-coverage").string());
  EXPECT_EQ(coverage_adapter("jiv-gh-loopcheck"), "jiv-gh-coverage");
  EXPECT_EQ(coverage_adapter("/usr/bin/gh"), "/usr/bin/gh");
  // These three views are valid JSON objects, so the view read itself succeeds and the refusal
  // comes from the check of the head commit. Null, a number and an empty string count as missing
  // alike.
  for (std::string view : {R"({"headRefOid":null})", R"({"headRefOid":7})", R"({"headRefOid":""})"}) {
    auto r = read_pr_head_oid(stand_in(tree() / "gh", view, "", 0), tree(), std::nullopt);
    ASSERT_FALSE(r) << view;
    EXPECT_EQ(r.error().detail, "missing headRefOid");
    EXPECT_EQ(r.error().label, "pr_view_parse");
  }
  auto ok = read_pr_head_oid(stand_in(tree() / "gh", R"({"headRefOid":"abc"})", "", 0), tree(), std::nullopt);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->first, "abc");
}

// Runs the same unparsable answer through each program name, to show that the label follows the
// name and not the output.
TEST(PrView, TheStandInUnderItsAdapterNames) {
  read_bounds::disarm();
  fs::path dir = tree() / "fake-gh";
  fs::create_directories(dir / "gh");
  jiv::testing::EnvScope env(std::map<std::string, std::optional<std::string>>{{"JIV_FAKE_DIR", dir.string()}});
  // With no branch given, nothing stands between the view command and its flag; the answer file
  // must be named by exactly these words.
  const std::string words = "pr view --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author";
  write_file(dir / "gh" / (words + ".out"), "not json");
  struct Case {
    std::string program, parse_label;
  };
  const Case cases[] = {{"gh", "pr_view_parse"}, {"jiv-gh-loopcheck", "pr_info_rest_parse"},
                        {"jiv-gh-coverage", "pr_info_rest_parse"}};
  for (const auto& c : cases) {
    auto r = read_pr_view(jiv::testing::fake_bin(c.program).string(), tree(), std::nullopt);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().label, c.parse_label);
    // The quoted program name in the call log shows that this very program was started, not one of
    // the other two.
    EXPECT_NE(jiv::testing::read_file(dir / "calls.jsonl").find("\"" + c.program + "\""), std::string::npos);
  }
  // The first environment scope is still in force here. The login check is made on the failure's
  // detail, so the detail has to carry the program's error text.
  jiv::testing::EnvScope unauth(std::map<std::string, std::optional<std::string>>{{"FAKE_GH_UNAUTHENTICATED", "1"}});
  auto r = read_pr_view(jiv::testing::fake_bin("gh").string(), tree(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(stderr_is_unauthenticated(r.error().detail));
}

TEST(PrView, ASpentBudgetStartsNothing) {
  // A deadline one second in the past leaves 0 ms, which is no more than the margin of 0, so the
  // next read is refused before it starts. The absent argv log below proves that the script never
  // ran.
  read_bounds::arm_at(0, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto r = read_pr_view(stand_in(tree() / "gh", "{}", "", 0), tree(), std::nullopt);
  // Disarming comes before the assertions, since a failed ASSERT returns at once and would leave
  // the thread armed for later tests.
  read_bounds::disarm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, bounded_run::GhReadError::Kind::budget_refused);
  EXPECT_FALSE(fs::exists(tree() / "gh-argv"));
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(GitReads, HeadBranchAndShipped) {
  read_bounds::disarm();
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  std::string in = "cd '" + repo.string() + "' && ";
  // The branch name and the identity are given on the command line, so the test doesn't depend on
  // the git configuration of the machine.
  ASSERT_EQ(sh(in + "git init -q -b feat . && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one"), 0);
  std::string head = git_head_sha("git", repo);
  EXPECT_EQ(head.size(), 40u);
  EXPECT_EQ(git_head_branch("git", repo), "feat");
  EXPECT_EQ(git_head_sha("git", tree() / "not-a-repo"), "unknown");
  EXPECT_FALSE(head_is_shipped("", head, "git", repo));
  // Equal commits settle the question without any origin ref; at this point the repository has
  // none.
  EXPECT_TRUE(head_is_shipped(head, head, "git", repo));
  EXPECT_FALSE(head_is_shipped("other", head, "git", repo));  // no origin ref yet
  // Creates just origin/master, so the next check passes through the fallback taken when
  // origin/main is absent.
  ASSERT_EQ(sh(in + "git update-ref refs/remotes/origin/master HEAD"), 0);
  EXPECT_TRUE(head_is_shipped("other", head, "git", repo));
  // HEAD is still contained in origin/master; the untracked file alone makes the checkout unclean
  // and turns the answer to false.
  write_file(repo / "untracked.txt", "x");
  EXPECT_FALSE(head_is_shipped("other", head, "git", repo));
  ASSERT_EQ(sh(in + "git checkout -q --detach"), 0);
  EXPECT_FALSE(git_head_branch("git", repo));
}

// What `git rev-parse HEAD` prints in `dir`, trimmed, or "unknown" when it fails.
std::string git_says(const fs::path& dir) {
  std::string cmd = "cd '" + dir.string() + "' 2>/dev/null && git rev-parse HEAD 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The exit status decides, not the output: on an unborn branch git prints the word HEAD and then
  // fails, which would otherwise pass for an answer.
  int status = ::pclose(p);
  if (status != 0) return "unknown";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Compares the commit read from the files, and the full read with its fallback, with what git
// itself prints after each step.
TEST(GitReads, HeadFromTheGitDirectoryMatchesGit) {
  read_bounds::disarm();
  fs::path repo = tree() / "headrepo";
  fs::create_directories(repo / "src" / "deep");
  const std::string in = "cd '" + repo.string() + "' && ";
  const std::string commit = "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m ";
  struct Case {
    std::string step;  // run in the repository before the reads
    fs::path dir;
    bool direct;       // the files alone answer
  };
  // The steps build on each other, so their order matters. Packing moves the branch out of its
  // loose ref file, detaching puts the commit into HEAD itself, and the linked worktree has its
  // own HEAD but shares the refs of the main checkout. The row after it reads the main checkout
  // again, which must not have followed the third commit.
  const Case cases[] = {
      {"git init -q -b main .", repo, false},  // unborn: only git can tell
      {commit + "one", repo, true},
      {"true", repo / "src" / "deep", true},
      {commit + "two && git pack-refs --all", repo, true},
      {"git checkout -q --detach", repo, true},
      {"git checkout -q main && git worktree add -q -b side '" + (tree() / "linked").string() + "' && cd '" +
           (tree() / "linked").string() + "' && " + commit + "three",
       tree() / "linked", true},
      {"true", repo, true},
      {"true", tree() / "no-repo-here", false},
  };
  // The directory must exist, so that the lookup fails for want of a repository and not for want
  // of a directory.
  fs::create_directories(tree() / "no-repo-here");
  for (const auto& c : cases) {
    ASSERT_EQ(sh(in + c.step), 0) << c.step;
    const std::string expected = git_says(c.dir);
    auto direct = head_from_git_dir(c.dir);
    if (c.direct) {
      ASSERT_TRUE(direct) << c.step;
      EXPECT_EQ(*direct, expected) << c.step;
    } else {
      EXPECT_FALSE(direct) << c.step;
    }
    // Holds for the rows without a direct answer too: the unborn branch and the missing repository
    // both end as "unknown".
    EXPECT_EQ(git_head_sha("git", c.dir), expected) << c.step;
  }
  // The main checkout and the linked one name different commits, so a read
  // of the wrong HEAD or the wrong ref store shows.
  EXPECT_NE(git_says(repo), git_says(tree() / "linked"));
  // A spent budget reads nothing, not even the files.
  read_bounds::arm(1);
  // The fire still has about 50 s, but a per-read time-out of 1 ms equals the value that stands
  // for a spent budget, so the read is refused.
  EXPECT_EQ(git_head_sha("git", repo), "unknown");
  read_bounds::disarm();
}

TEST(Quota, ProbeSecondaryAndTheExhaustedText) {
  read_bounds::disarm();
  auto q = probe_graphql_quota(
      stand_in(tree() / "gh", R"({"resources":{"graphql":{"remaining":0,"reset":1000},"core":{"remaining":4000}}})", "", 0),
      tree());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->remaining, 0);
  EXPECT_EQ(q->core_remaining, 4000);
  // A fractional count voids the whole probe; it isn't rounded.
  EXPECT_FALSE(probe_graphql_quota(stand_in(tree() / "gh", R"({"resources":{"graphql":{"remaining":1.5,"reset":1}}})", "", 0), tree()));
  // The quota that counts is the one of the read's own kind. GraphQL has 0 left, so its refusal is
  // a spent primary quota; core still has 4000, so the same refusal of a REST read is secondary.
  // With no quota known, a rate-limit text counts as secondary.
  EXPECT_FALSE(refusal_is_secondary("HTTP 403: API rate limit exceeded", q, true));
  EXPECT_TRUE(refusal_is_secondary("API Rate Limit exceeded", q, false));
  EXPECT_FALSE(refusal_is_secondary("not found", q, false));
  EXPECT_TRUE(refusal_is_secondary("rate limit", std::nullopt, true));
  GraphqlQuota spent{0, 1000, std::nullopt};
  // Minutes are rounded down and never negative: 1000 - 941 is 59 s and gives 0, a reset already
  // past gives 0, and 1000 - 875 is 125 s and gives 2.
  for (auto [now, minutes] : {std::pair<std::int64_t, int>{941, 0}, {2000, 0}, {875, 2}})
    EXPECT_EQ(graphql_exhausted_reason(spent, now).rfind("GraphQL quota exhausted (0 remaining, resets in ~" +
                                                              std::to_string(minutes) + "m).",
                                                          0),
              0u);
  EXPECT_TRUE(stderr_is_unauthenticated("To get started with GitHub CLI, please run:  gh auth login"));
  EXPECT_TRUE(stderr_is_unauthenticated("You are Not Logged Into any GitHub hosts"));
  EXPECT_FALSE(stderr_is_unauthenticated("HTTP 404"));
}

}  // namespace
}  // namespace jiv::loopcheck::gh_read
