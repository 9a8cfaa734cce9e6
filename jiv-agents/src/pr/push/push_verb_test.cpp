#include "pr/push/push_verb.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "pr/push/testing/fake_gh.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using pr_rebase::testing::GitRepo;

struct VerbRun {
  int code;
  std::string out, err;
};

// Starts each test on `work`, with a commit of its own that origin does not have. Unless the test
// publishes first, the first push therefore creates the remote branch.
class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    jiv = (t::tree() / "bin/jiv").string();
    // Appends its arguments as one line to a log, so a test can check which `jiv` commands the
    // push ran.
    t::write_file(jiv, "#!/bin/sh\necho \"$*\" >> '" + (t::tree() / "jiv.log").string() + "'\n");
    fs::permissions(jiv, fs::perms::owner_all);
    repo.git({"checkout", "-q", "-b", "work"});
    repo.write("mine.txt", "mine\n");
    repo.commit("mine");
  }
  VerbRun verb(std::vector<std::string> words, bool prefix = true) {
    std::vector<std::string> all;
    // The fixture's flags go before the test's words, so a flag at the end of `words` has nothing
    // after it to take as its value. `jiv` is read on each call, so a test may point it elsewhere
    // before running the verb.
    if (prefix)
      all = {"--cwd", repo.work().string(), "--gh-bin", gh.program(), "--jiv-bin", jiv, "--stamps-dir", stamps.string()};
    all.insert(all.end(), words.begin(), words.end());
    std::ostringstream out, err;
    const int code = run_push(all, out, err);
    return {code, out.str(), err.str()};
  }
  // origin/work at the checkout's head, with the given checks on it.
  std::string publish(const std::string& check_runs, const std::string& statuses = "[]") {
    // `-u` also creates the tracking branch. The sha returned is the one the checks are answered
    // for, and it stays the remote head until something else is pushed.
    repo.git({"push", "-q", "-u", "origin", "work"});
    const std::string head = repo.read({"rev-parse", "HEAD"});
    answer_checks(head, check_runs, statuses);
    return head;
  }
  // Answers the three reads made for one commit. They are keyed by sha, so calling this again for
  // the same commit replaces what the next run sees.
  void answer_checks(const std::string& sha, const std::string& check_runs, const std::string& statuses = "[]") {
    // The check runs and workflow runs are arrays of pages, the shape of a paginated read, while
    // the combined status is a single object.
    gh.answer(base + "/commits/" + sha + "/check-runs", "[{\"check_runs\":" + check_runs + "}]");
    gh.answer(base + "/actions/runs?head_sha=" + sha + "&per_page=100", R"([{"workflow_runs":[]}])");
    gh.answer(base + "/commits/" + sha + "/status", "{\"statuses\":" + statuses + "}");
  }
  // Reads the short sha when called, so it must be called after the verb has run: a rebase gives
  // the branch a new head, and the line reports that one.
  std::string summary(const std::string& fields) const {
    return "pr-push: origin/main " + fields + " sha=" + repo.read({"rev-parse", "--short", "HEAD"}) + " pushed=1\n";
  }
  // Asks origin itself and not the tracking branch. The line is the sha, a tab and the ref name,
  // or empty when origin has no such branch.
  std::string origin_work() const { return repo.read({"ls-remote", "origin", "refs/heads/work"}); }

  // The braces are sent as they stand; `gh` fills in the owner and repository itself.
  const std::string base = "repos/{owner}/{repo}";
  const std::string pending =
      R"([{"id":13,"name":"build","status":"in_progress","html_url":"https://github.com/o/r/actions/runs/101/job/13"}])";
  // One finished failure in run 100 beside unfinished jobs in runs 101 and 99. The failure makes
  // the flight red, and the two unfinished runs are the ones left to cancel.
  const std::string red_and_pending =
      R"([{"id":12,"name":"test","status":"completed","conclusion":"failure","html_url":"https://github.com/o/r/actions/runs/100/job/12"},
          {"id":13,"name":"build","status":"in_progress","html_url":"https://github.com/o/r/actions/runs/101/job/13"},
          {"id":14,"name":"lint","status":"queued","html_url":"https://github.com/o/r/actions/runs/99/job/14"}])";
  const std::string green =
      R"([{"id":11,"name":"lint","status":"completed","conclusion":"success","html_url":"https://github.com/o/r/actions/runs/100/job/11"}])";
  GitRepo repo;
  pr_push::testing::FakeGh gh{t::tree() / "gh"};
  std::string jiv;
  fs::path stamps = t::tree() / "stamps";
};

// In the case with `-x` before a bare `--cwd`, only `-x` is reported, so the words are judged from
// left to right and the first fault ends the run. `--preflight=1` shows that this flag takes no
// value.
TEST_F(Push, UsageErrorsComeFirst) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"--cwd"}, "pr-push: --cwd needs a value\n"},
      {{"--pr"}, "pr-push: --pr needs a value\n"},
      {{"--in-flight"}, "pr-push: --in-flight needs a value\n"},
      {{"--git-bin"}, "pr-push: --git-bin needs a value\n"},
      {{"--jiv-bin"}, "pr-push: --jiv-bin needs a value\n"},
      {{"--stamps-dir"}, "pr-push: --stamps-dir needs a value\n"},
      {{"-x", "--cwd"}, "pr-push: unknown flag: -x\n"},
      {{"--preflight=1"}, "pr-push: unknown flag: --preflight=1\n"},
  };
  for (const auto& c : cases) {
    const VerbRun r = verb(c.words);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(gh.calls().empty());
  EXPECT_EQ(origin_work(), "") << "nothing pushed";
}

TEST_F(Push, ProtectedBranchesBeforeTheTreeThenDirtyTrees) {
  // The branch is both protected and dirty, so the message shows which check comes first. Exit 3
  // and not 4 also shows that the stray word and `--no-preflight` are accepted.
  repo.git({"checkout", "-q", "-b", "master"});
  repo.write("dirt.txt", "x\n");
  VerbRun r = verb({"stray-word", "--no-preflight"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "pr-push: refusing to push the protected branch 'master'\n");
  // Git keeps the untracked file across the checkout, so the new branch starts out dirty.
  repo.git({"checkout", "-q", "-b", "master-fix"});
  r = verb({});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "pr-push: refusing: working tree has uncommitted changes\n")
      << "a name holding a protected one is not protected; an untracked file is dirt";
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(Push, ANewBranchPushesWithoutALeaseOrAChecksRead) {
  const VerbRun r = verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=0 behind-after=0 integrate=none preflight=skipped ci=settled"));
  EXPECT_EQ(origin_work(), repo.read({"rev-parse", "HEAD"}) + "\trefs/heads/work");
  EXPECT_TRUE(gh.calls().empty()) << "behind 0 reads no PR state; no remote head reads no checks";
  // A push that went through leaves a stamp named after the branch in the stamps directory.
  EXPECT_TRUE(fs::exists(stamps / "work.stamp"));
  EXPECT_EQ(repo.read({"rev-parse", "--abbrev-ref", "work@{upstream}"}), "origin/work");
}

TEST_F(Push, ASettledRemoteHeadIsReplacedUnderItsLease) {
  publish(green);
  // A second commit puts the branch ahead of origin, so the green checks belong to `HEAD~1`.
  repo.write("more.txt", "more\n");
  repo.commit("more");
  const VerbRun r = verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=0 behind-after=0 integrate=none preflight=skipped ci=settled"));
  EXPECT_EQ(origin_work(), repo.read({"rev-parse", "HEAD"}) + "\trefs/heads/work");
  const auto asked = gh.endpoints();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), base + "/commits/" + repo.read({"rev-parse", "HEAD~1"}) + "/check-runs"),
            2)
      << "the in-flight check runs before the preflight and again right before the push";
}

TEST_F(Push, ARunInFlightHoldsThePushAndARedOneIsCancelled) {
  publish(pending);
  repo.write("more.txt", "more\n");
  repo.commit("more");
  const std::string before = origin_work();
  // An unfinished check with no failure beside it holds the push, so origin must still show the
  // earlier line.
  VerbRun r = verb({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "pr-push: a run is in flight on the remote head, nothing pushed: check 'build' job 13.\n");
  EXPECT_EQ(origin_work(), before);
  // The JSON escape decodes to a real escape byte, which the message must spell out as the four
  // characters `\x1b`.
  answer_checks(repo.read({"rev-parse", "HEAD~1"}),
                R"([{"id":13,"name":"build\u001b[2J","status":"queued","html_url":"https://github.com/o/r/actions/runs/101/job/13"}])");
  r = verb({});
  EXPECT_EQ(r.err, "pr-push: a run is in flight on the remote head, nothing pushed: check 'build\\x1b[2J' job 13.\n")
      << "a check's name is shown, not sent to the terminal";

  const std::string head = repo.read({"rev-parse", "HEAD~1"});
  // With a failure on the head, the unfinished runs are cancelled and the push goes on. Cancelling
  // 99 works and cancelling 101 fails, so `err` carries one line while the exit code stays 0.
  answer_checks(head, red_and_pending);
  gh.answer(base + "/actions/runs/99/cancel", "");
  gh.fail(base + "/actions/runs/101/cancel", "HTTP 409: run is not in progress");
  r = verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=0 behind-after=0 integrate=none preflight=skipped ci=red-cancel"));
  EXPECT_EQ(r.err, "pr-push: cancel of run 101 failed (gh api " + base +
                       "/actions/runs/101/cancel failed: HTTP 409: run is not in progress); pushing anyway\n");
  const auto calls = gh.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "api --allow-escape-sequences " + base + "/actions/runs/99/cancel -X POST"),
            calls.end());
  // The log holds this one line after three runs, so the two held pushes emitted no event.
  EXPECT_EQ(t::read_file(t::tree() / "jiv.log"), "doctor event emit push_debounce_bypass --json {\"branch\":\"work\"}\n");
  EXPECT_EQ(origin_work(), repo.read({"rev-parse", "HEAD"}) + "\trefs/heads/work");
}

TEST_F(Push, ForceCiCancelReadsNoChecksAndAMissingJivStillPushes) {
  // These checks would hold a plain push with exit 2; the flag gets past them without asking `gh`
  // at all.
  publish(pending);
  repo.write("more.txt", "more\n");
  repo.commit("more");
  // Nothing exists at this path, so running `jiv` must fail without failing the push.
  jiv = (t::tree() / "no-such-jiv").string();
  const VerbRun r = verb({"--force-ci-cancel"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=0 behind-after=0 integrate=none preflight=skipped ci=bypassed"));
  EXPECT_TRUE(gh.calls().empty());
}

TEST_F(Push, ABranchBehindIsRebasedOnlyWhenItsPrAsks) {
  // Main gains a commit on origin, which leaves `work` one behind.
  repo.commit_on_origin("main", "other.txt", "o\n", "main moves");
  const std::string state = base + "/pulls?state=open&head={owner}:work&base=main";
  // A clean pull request does not ask for a rebase, so the branch is pushed while still one behind
  // and both counts read 1.
  gh.answer(state, R"([{"mergeable_state":"clean"}])");
  VerbRun r = verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=1 behind-after=1 integrate=none preflight=skipped ci=settled"));

  // The first push made this commit the remote head, so the next run reads its checks before
  // replacing it.
  answer_checks(repo.read({"rev-parse", "HEAD"}), green);
  // Now the pull request asks to be brought up to date, so the count goes from 1 to 0. The rebase
  // rewrites commits origin already has, and the push must replace them.
  gh.answer(state, R"([{"mergeable_state":"behind"}])");
  r = verb({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=1 behind-after=0 integrate=rebase preflight=skipped ci=settled"));
}

TEST_F(Push, CitationsTheTestDeltaAndRemoteOnlyWorkRefuse) {
  repo.write("note.txt", "n\n");
  repo.commit("fix: as d-0a1b2c3d says");
  VerbRun r = verb({});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.starts_with("pr-push: refusing: commit " + repo.read({"rev-parse", "--short", "HEAD"}) +
                                " cites a decision id no ruling carries: "))
      << r.err;
  // Drops the commit with the citation, which would otherwise refuse the next run as well.
  repo.git({"reset", "-q", "--hard", "HEAD~1"});

  // An untracked config file would count as dirt and refuse the push before the test count was
  // reached, so git is told to ignore it.
  t::write_file(repo.work() / ".git/info/exclude", ".jiv/\n");
  // With a cap of 0, the one test function added below gives a net of +1 and goes over it.
  repo.write(".jiv/config.toml", "[test]\nmax_net_new = 0\n");
  repo.write("tests/test_x.py", "def test_x():\n    pass\n");
  repo.commit("a test");
  r = verb({});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.starts_with("pr-push: refusing: net +1 test declarations against origin/main exceeds the cap 0"))
      << r.err;
  // Lifts the cap so that the last case gets as far as the remote-only check.
  fs::remove(repo.work() / ".jiv/config.toml");

  repo.git({"push", "-q", "origin", "work"});
  // Origin's `work` gains a commit the checkout lacks. A lease on the freshly fetched head would
  // still match, so this refusal is what keeps the commit from being overwritten.
  repo.commit_on_origin("work", "theirs.txt", "t\n", "remote only");
  repo.git({"reset", "-q", "--hard", "HEAD"});
  r = verb({});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("pr-push: origin/work carries commits this branch lacks: "), std::string::npos) << r.err;
}

TEST_F(Push, ThePreflightAbsentRedAndFull) {
  // Asking for a preflight in a repository without the script is no error: the push goes ahead and
  // reports `absent`.
  VerbRun r = verb({"--preflight"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, summary("behind-before=0 behind-after=0 integrate=none preflight=absent ci=settled"));

  answer_checks(repo.read({"rev-parse", "HEAD"}), green);
  // The script is committed below so that the tree stays clean. Its stderr must follow the verb's
  // own line, and its failure gives exit 1.
  repo.write("scripts/ci/preflight.sh", "#!/bin/sh\necho 'lint: 2 errors' >&2\nexit 1\n");
  fs::permissions(repo.work() / "scripts/ci/preflight.sh", fs::perms::owner_all);
  repo.commit("preflight");
  const std::string before = origin_work();
  r = verb({"--preflight"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "pr-push: preflight is red; nothing pushed\nlint: 2 errors\n");
  EXPECT_EQ(origin_work(), before);
  r = verb({});
  EXPECT_EQ(r.code, 0) << "without --preflight the script is never run: " << r.err;
  EXPECT_NE(r.out.find("preflight=skipped"), std::string::npos);

  // The run without the flag pushed the red script's commit, so the checks are now needed for that
  // sha.
  answer_checks(repo.read({"rev-parse", "HEAD"}), green);
  repo.write("scripts/ci/preflight.sh", "#!/bin/sh\nexit 0\n");
  repo.commit("green preflight");
  r = verb({"--preflight"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("preflight=full"), std::string::npos);
}

TEST_F(Push, ARejectedPushAndAnUnreadableCheckReadAreExitFour) {
  publish(green);
  repo.write("more.txt", "more\n");
  repo.commit("more");
  // Check runs that read as green are not enough: one failed read of the three stops the push.
  gh.fail(base + "/commits/" + repo.read({"rev-parse", "HEAD~1"}) + "/status", "HTTP 502");
  VerbRun r = verb({});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "pr-push: could not read checks (gh api " + base + "/commits/" + repo.read({"rev-parse", "HEAD~1"}) +
                       "/status failed: HTTP 502); nothing pushed\n");

  t::write_file(repo.origin() / "hooks/pre-receive", "#!/bin/sh\necho 'refused by policy' >&2\nexit 1\n");
  fs::permissions(repo.origin() / "hooks/pre-receive", fs::perms::owner_all);
  // The status read still fails, so the flag is needed to get past it and reach the hook that
  // rejects the push.
  r = verb({"--force-ci-cancel"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.starts_with("pr-push: the push failed: ")) << r.err;
  EXPECT_NE(r.err.find("refused by policy"), std::string::npos);
  EXPECT_EQ(r.err.back(), '\n');

  fs::remove(repo.origin() / "hooks/pre-receive");
  // Without the flag the failing status read is back in play, yet the fetch is what gets reported,
  // so the fetch comes first.
  repo.git({"remote", "set-url", "origin", (t::tree() / "gone.git").string()});
  r = verb({});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.starts_with("pr-push: git fetch origin failed: ")) << r.err;
}

TEST_F(Push, QueryModeAnswersOneObject) {
  // A branch origin does not have gives an empty head and no flight, with exit 0 and not an error.
  VerbRun r = verb({"--in-flight", "nowhere"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"branch":"nowhere","head":"","in_flight":false})" "\n");
  const std::string head = publish(pending);
  r = verb({"--in-flight", "work"});
  EXPECT_EQ(r.code, 2);
  // The check, job and red fields appear only when there is a flight, and the job id is a string.
  EXPECT_EQ(r.out, R"({"branch":"work","head":")" + head + R"(","in_flight":true,"check":"build","job":"13","red":false})" "\n");
  answer_checks(head, red_and_pending);
  r = verb({"--in-flight", "work"});
  EXPECT_EQ(r.code, 2) << "a red flight is still in flight";
  EXPECT_NE(r.out.find(R"("red":true})"), std::string::npos) << r.out;
  answer_checks(head, green);
  r = verb({"--in-flight", "work"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"branch":"work","head":")" + head + R"(","in_flight":false})" "\n");
  // A failed read gives exit 4 with the error inside the object on `out`, so a caller cannot take
  // it for `in_flight` false.
  gh.fail(base + "/commits/" + head + "/status", "HTTP 502");
  r = verb({"--in-flight", "work"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, R"({"branch":"work","head":")" + head + R"(","error":"gh api )" + base + "/commits/" + head +
                       R"(/status failed: HTTP 502"})" "\n");
  // Without a working git the head cannot be learned, so it stays empty and the error is the
  // labelled line for an outside read.
  r = verb({"--in-flight", "work", "--git-bin", (t::tree() / "no-git").string()});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.out.starts_with(R"({"branch":"work","head":"","error":"pr-push-in-flight: external read)")) << r.out;
}

TEST_F(Push, APrNumberMovesIntoItsWorktree) {
  repo.git({"worktree", "add", "-q", "-b", "pr-branch", (t::tree() / "pr-wt").string()});
  // The answer is the bare branch name and a newline, not JSON. The worktree that has this branch
  // checked out is the one to push from, although `--cwd` names the main checkout.
  gh.answer(base + "/pulls/7", "pr-branch\n");
  VerbRun r = verb({"--pr", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(repo.read({"ls-remote", "origin", "refs/heads/pr-branch"}), "") << "the PR's worktree was pushed";
  EXPECT_EQ(origin_work(), "") << "not the caller's checkout";
  // A bad number must stop the run and not fall back to `--cwd`, which would push the wrong
  // branch.
  r = verb({"--pr", "0"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "pr-push: invalid PR number: 0; refusing to use the caller checkout\n");
}

}  // namespace
}  // namespace jiv::pr_push
