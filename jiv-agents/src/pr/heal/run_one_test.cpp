/*
 * Drives run_one and findings_for against a scripted gh, a git checkout and recorded tool calls,
 * all supplied by the fixture. A test scripts the PR, its checks and their logs, runs heal, and
 * then looks at the status, the printed text, the calls made and the state of the repository.
 * Apply mode has to be switched on in Args; without it a run only reports. The captured output is
 * replaced at each heal call, so expectations on p concern the latest run.
 */
#include "pr/heal/run_one.h"

#include <gtest/gtest.h>

#include <sstream>

#include "journal/events/events.h"
#include "pr/heal/journal.h"
#include "pr/heal/testing/heal_fixture.h"

namespace jiv::heal {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using testing::check_run;

// Io refers to these streams rather than copying them, so a Printed must outlive the call that is
// given its io().
struct Printed {
  std::ostringstream out, err;
  Io io() { return Io{out, err}; }
};

class RunOne : public ::testing::Test, public testing::HealFixture {
 protected:
  // A fresh Printed per call keeps one run's text out of the next run's expectations, and p stays
  // readable until the next call.
  OneRun heal(const Args& a, const std::string& pr = "7") {
    p = std::make_unique<Printed>();
    return run_one(a, pr, p->io());
  }
  // rfind at position 0 can match only at the start, so this is a prefix test; the matching calls
  // keep their order.
  std::vector<std::string> gh_calls_like(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : gh.calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  std::unique_ptr<Printed> p;
};

// Walks the early exits of run_one: unusable PR JSON, a failed read, a gh that does not exist, a
// head without checks, a bad number and an outside author. The missing gh gives 127, the outside
// author 0, the others 4.
TEST_F(RunOne, PrAndCheckReadFailures) {
  struct Case {
    std::string pr_json;  // empty: no answer at all
    std::string gh;       // empty: the stand-in
    int status;
    std::string err;
  };
  // Nothing exists at this path, so gh cannot be started. That is the 127 case, while an HTTP 404
  // from a gh that did run stays 4.
  const std::string missing = (t::tree() / "no-such-gh").string();
  for (const Case& c : std::vector<Case>{
           {R"({"head":{"ref":"x"}})", "", 4, "pr-heal: pr json carried no head sha\n"},
           {"not json", "", 4, "pr-heal: pr json: "},
           {"", "", 4, "pr-heal: gh api repos/{owner}/{repo}/pulls/7 failed: gh: Not Found (HTTP 404): repos/{owner}/{repo}/pulls/7\n"},
           {"{}", missing, 127, "pr-heal: "},
       }) {
    // An empty pr_json makes the request itself fail instead of answering with an empty body.
    if (c.pr_json.empty()) gh.fail(std::string(kBase) + "/pulls/7", "gh: Not Found (HTTP 404): repos/{owner}/{repo}/pulls/7");
    else gh.answer(std::string(kBase) + "/pulls/7", c.pr_json);
    Args a = args();
    if (!c.gh.empty()) a.gh = c.gh;
    auto r = heal(a);
    EXPECT_EQ(r.status, c.status) << c.pr_json;
    // Only the prefix is compared, since the JSON parser's or the system's own wording can follow
    // it.
    EXPECT_EQ(p->err.str().substr(0, c.err.size()), c.err) << p->err.str();
  }
  // A head without any check.
  answer_pr(7);
  // No checks at all is an error, not a green PR; otherwise a head whose checks are not there yet
  // could pass as having nothing to do.
  answer_checks(head, "[]");
  auto r = heal(args());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(p->err.str(), "pr-heal: check-runs read named no checks\n");
  // A number that is not one never reaches a REST path.
  r = heal(args(), "7/../../x");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(p->err.str(), "pr-heal: not a pull request number: 7/../../x\n");
  // A pull request from outside is left alone.
  answer_pr(7, "", R"({"author_association":"CONTRIBUTOR"})");
  r = heal(args());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(p->out.str(), "skip outside: the author association CONTRIBUTOR is not MEMBER, OWNER or COLLABORATOR\n");
}

// The rows are passed in, so no check read is needed, and they take different ways to their log
// text: a fetched log, a failed fetch, a timeout text, a link outside Actions and no link.
TEST_F(RunOne, FindingsReadLogsTimeoutsAndMainsRedChecks) {
  answer_log("11", "2026-01-01T10:00:00.1Z FAILED tests/a.py::t1\n2026-01-01T10:00:01Z done\n");
  gh.fail(std::string(kBase) + "/actions/jobs/12/logs", "HTTP 410: gone");
  // tests appears twice, and the failure started in 2026 supersedes the pass from 2025. fine
  // passes and must give no finding.
  const Json rows = Json::parse(R"([
    {"name":"tests","bucket":"fail","link":"https://github.com/o/r/actions/runs/100/job/11","startedAt":"2026-01-01T00:00:00Z"},
    {"name":"tests","bucket":"pass","link":"https://github.com/o/r/actions/runs/90/job/9","startedAt":"2025-01-01T00:00:00Z"},
    {"name":"lint","bucket":"fail","link":"https://github.com/o/r/actions/runs/100/job/12"},
    {"name":"slow","bucket":"fail","link":"https://github.com/o/r/actions/runs/100/job/13","timeout":"x exceeded the maximum execution time"},
    {"name":"ext","bucket":"fail","link":"https://ci.example/1"},
    {"name":"main-red","bucket":"fail"},
    {"name":"fine","bucket":"pass"}])");
  Printed pr;
  auto got = findings_for(args(), head, std::vector<std::string>{"main-red"}, rows, pr.io());
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> seen;
  for (const auto& f : *got) seen.push_back(f.check + " " + f.cls);
  EXPECT_EQ(seen, (std::vector<std::string>{"tests pytest", "lint unknown", "slow timed_out", "ext unknown",
                                            "main-red inherited"}))
      << "the newest row per check, failing rows in order";
  EXPECT_EQ((*got)[0].detail(), "cd cli && uv run pytest tests/a.py::t1") << "timestamps stripped";
  EXPECT_EQ((*got)[2].detail(), "x exceeded the maximum execution time: the job hit its timeout-minutes cap, so a "
                                "rerun hits it again; cut or split the work");
  // A failed fetch does not fail the call: its text becomes the one-line log, and the check ends
  // as unknown.
  EXPECT_EQ((*got)[1].detail(), "unrecognized; add a signature to heal. Last 1 log lines:\nlog unavailable: gh api "
                                "repos/{owner}/{repo}/actions/jobs/12/logs failed: HTTP 410: gone");
  EXPECT_NE((*got)[3].detail().find("log unavailable: not an Actions job"), std::string::npos);
  EXPECT_EQ(pr.out.str(), "") << "main's red checks were given";

  // main's checks unreadable: the note, and nothing inherited.
  gh.fail("run", "HTTP 500");
  Printed again;
  got = findings_for(args(), head, std::nullopt, rows, again.io());
  ASSERT_TRUE(got);
  EXPECT_EQ(again.out.str(), "note: could not read main's HEAD, so no row can be shown as inherited; a failure below "
                             "may be main's rather than this PR's\n");
  EXPECT_EQ(got->back().cls, "unknown");
}

// This origin yields the key O--R, so the request path names O/R itself instead of gh's
// placeholders, and the log can be cached under that key.
TEST_F(RunOne, WithAGithubOriginEachJobLogIsFetchedOnce) {
  repo.git({"remote", "set-url", "origin", "git@github.com:O/R.git"});
  gh.answer("repos/O/R/actions/jobs/11/logs", "FAILED tests/a.py::t1\n");
  const Json rows = Json::parse(R"([{"name":"tests","bucket":"fail","link":"https://github.com/O/R/actions/runs/100/job/11"}])");
  // Both passes must classify alike, so the cached text has to serve as well as the fetched one.
  for (int i = 0; i < 2; ++i) {
    Printed pr;
    auto got = findings_for(args(), head, std::vector<std::string>{}, rows, pr.io());
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].cls, "pytest") << i;
  }
  const auto eps = gh.endpoints();
  EXPECT_EQ(std::count(eps.begin(), eps.end(), "repos/O/R/actions/jobs/11/logs"), 1) << "the second read is the cache's";
}

// Status 0 even in a dry run, where any other finding would give 1: an inherited failure is
// printed but is not the PR's own.
TEST_F(RunOne, OnlyMainsRedChecksLeaveNothingToDo) {
  main_red({"tests"});
  answer_pr(7);
  answer_checks(head, "[" + check_run("tests", "failure", 100, 11) + "]");
  answer_log("11", "FAILED tests/a.py::t1");
  auto r = heal(args());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(p->out.str(), "dry run: nothing was changed, nothing was pushed\ntests  inherited  inherited  " +
                              std::string(kInheritedDetail) + "\n");
}

// Status 1 because a dry run counts every finding of the PR's own, the automatic fix included. The
// tool calls, reruns and git status are checked to show that the commands were printed and not
// run.
TEST_F(RunOne, ReportModeChangesNothing) {
  answer_pr(7);
  answer_checks(head, "[" + check_run("cargo fmt --check", "failure", 100, 11) + "," +
                          check_run("types", "failure", 100, 12) + "]");
  answer_log("11", "");
  answer_log("12", "src/a.py:3: error: bad\nsecond line");
  Args a = args();
  auto r = heal(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(p->out.str(),
            "dry run: nothing was changed, nothing was pushed\n"
            "cargo fmt --check  rustfmt-drift  auto  cd crates/jiv-agents && cargo +1.94.1 fmt --all && cd crates/jiv && "
            "cargo +1.94.1 fmt --all\n"
            "types  mypy  escalate  cd cli && uv run mypy src/\n");
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_TRUE(gh_calls_like("run rerun").empty());
  EXPECT_EQ(repo.read({"status", "--porcelain"}), "");

  // One-line form cuts a multi-line escalation; the whole one is printed without it.
  answer_checks(head, "[" + check_run("odd", "failure", 100, 13) + "]");
  // The escape byte must come out as visible text, so that a log cannot drive the terminal, while
  // line feeds in the detail are kept.
  answer_log("13", "first\r\nsecond \x1b[2J");
  r = heal(a);
  EXPECT_NE(p->out.str().find("Last 2 log lines:\nfirst\nsecond \\x1b[2J\n"), std::string::npos) << p->out.str();
  // all selects the one-line form, which cuts the detail at its first line feed, here right after
  // "log lines:".
  a.all = true;
  r = heal(a);
  EXPECT_EQ(p->out.str(), "dry run: nothing was changed, nothing was pushed\n"
                          "odd  unknown  escalate  unrecognized; add a signature to heal. Last 2 log lines:\n");
}

// Both reasons are expected in one message, since the guard collects them rather than stopping at
// the first.
TEST_F(RunOne, ApplyRefusesAnotherBranchAndADirtyTreeBeforeReadingChecks) {
  answer_pr(7);
  repo.git({"checkout", "-q", "main"});
  repo.write("README.md", "changed\n");
  Args a = args();
  a.apply = true;
  auto r = heal(a);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(p->err.str(), "pr-heal: refusing to apply: on branch main, the PR's head is feat/ab-12cd; the worktree has "
                          "uncommitted changes\n");
  for (const auto& e : gh.endpoints()) EXPECT_EQ(e.find("check-runs"), std::string::npos) << e;
}

// Runs 100 and 101 each get a key. Run 102 is a mypy failure, a class that is not rerunnable, so
// it stays an escalation and accounts for status 1.
TEST_F(RunOne, ReRunsOncePerHeadAndRun) {
  answer_pr(7);
  answer_checks(head, "[" + check_run("build", "cancelled", 100, 11) + "," + check_run("tests", "failure", 101, 12) +
                          "," + check_run("types", "failure", 102, 13) + "]");
  answer_log("11", "");
  answer_log("12", "FAILED tests/a.py::t1");
  answer_log("13", "src/a.py:3: error: bad");
  Args a = args();
  a.apply = true;
  auto first = heal(a);
  EXPECT_EQ(first.rerun_keys, (std::vector<std::string>{head + ":100", head + ":101"}));
  EXPECT_EQ(gh_calls_like("run rerun"), (std::vector<std::string>{"run rerun 100", "run rerun 101 --failed"}))
      << "a cancelled run is rerun whole, a failure only its failed jobs; mypy never";
  EXPECT_EQ(first.status, 1) << "the mypy escalation is left";
  EXPECT_NE(p->out.str().find("build  cancelled  rerun  gh run rerun 100\n"), std::string::npos) << p->out.str();
  EXPECT_NE(p->out.str().find("tests  pytest  rerun  gh run rerun 101 --failed\n"), std::string::npos);

  // The keys journaled, the next run on the same head escalates instead.
  TickFacts tick;
  // run_one only returns its keys, so the test journals them itself. Without this the second run
  // would find no record and issue both reruns again.
  tick.rerun_keys = first.rerun_keys;
  emit_tick_event(a, tick, p->err);
  auto second = heal(a);
  EXPECT_TRUE(second.rerun_keys.empty());
  // Still two calls in total: the second run adds none, because both keys are found in the journal
  // for the same head.
  EXPECT_EQ(gh_calls_like("run rerun").size(), 2u);
  const std::string short_sha = head.substr(0, 12);
  EXPECT_NE(p->out.str().find("build  cancelled  escalate  the run was cancelled and a rerun was already issued for sha " +
                              short_sha + "; if it is still red it reached a real verdict: fix it or rerun by hand\n"),
            std::string::npos)
      << p->out.str();
  // The original escalation text, the pytest command, is kept after the new sentence.
  EXPECT_NE(p->out.str().find("tests  pytest  escalate  failed twice on the same sha " + short_sha +
                              "; a rerun already ran. cd cli && uv run pytest tests/a.py::t1\n"),
            std::string::npos);
  EXPECT_EQ(second.status, 1);
}

// gh starts but exits with an error, hence "refused" and not "failed". No key is returned, which
// leaves the rerun open to a later attempt.
TEST_F(RunOne, AFailedOrRefusedRerunIsAnEscalation) {
  answer_pr(7);
  answer_checks(head, "[" + check_run("build", "cancelled", 100, 11) + "]");
  answer_log("11", "");
  gh.fail("run", "HTTP 403: not allowed");
  Args a = args();
  a.apply = true;
  auto r = heal(a);
  EXPECT_TRUE(r.rerun_keys.empty());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(p->out.str().find("build  cancelled  escalate  gh run rerun 100 refused: HTTP 403: not allowed\n"),
            std::string::npos)
      << p->out.str();
}

// With a cap of one, run 100 takes the budget and run 101 is held before gh is called, so it is in
// neither the calls nor the keys.
TEST_F(RunOne, ARerunTheBudgetHoldsIsAnEscalation) {
  answer_pr(7);
  answer_checks(head, "[" + check_run("build", "cancelled", 100, 11) + "," + check_run("pack", "cancelled", 101, 12) + "]");
  answer_log("11", "");
  answer_log("12", "");
  // The machine's budget admits one costly gh command a minute.
  t::EnvScope cap({{"JIV_GH_BUDGET_POINTS_PER_MIN", std::string("1")}});
  Args a = args();
  a.apply = true;
  auto r = heal(a);
  EXPECT_EQ(r.rerun_keys, (std::vector<std::string>{head + ":100"}));
  EXPECT_EQ(gh_calls_like("run rerun"), (std::vector<std::string>{"run rerun 100"}));
  EXPECT_EQ(r.status, 1);
  // Matched only up to the seconds, which depend on the clock.
  EXPECT_NE(p->out.str().find("pack  cancelled  escalate  budget held; retry after "), std::string::npos) << p->out.str();
}

// Runs the whole apply path: two fixers, the body edit, one commit and one push. Status is 0
// because Auto and EditBody remedies that were carried out do not count after apply.
TEST_F(RunOne, FixersThatChangeTheTreeAreCommittedAndPushedOnce) {
  const std::string trailer_body = "Adds x.\n\nFixes: ab-12cd\nnot a closure line\n";
  answer_pr(7, trailer_body);
  answer_checks(head, "[" + check_run("fmt", "failure", 100, 11) + "," + check_run("lint", "failure", 100, 12) + "," +
                          check_run("check-pr-node-closure", "failure", 100, 13) + "]");
  answer_log("11", "Diff in /home/runner/work/r/crates/a/src/x.rs at line 1:");
  answer_log("12", "F401 `sys` imported but unused");
  answer_log("13", "the branch names ef-34ab, and the exact trailer claims none");
  Args a = args();
  a.apply = true;
  auto r = heal(a);
  EXPECT_EQ(r.status, 0) << p->out.str() << p->err.str();
  // Each fix is followed by its verify command, and the trailer comes last because body_step runs
  // after fixer_step. ef-34ab leads since nodes from findings precede ab-12cd, which is carried
  // over from the old body.
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{
                              "cargo +1.94.1 fmt --all in a",
                              "cargo +1.94.1 fmt --all --check in a",
                              "uv run ruff check --fix --no-respect-gitignore src/ in cli",
                              "uv run ruff check --no-respect-gitignore src/ in cli",
                              "jiv do pr closure-trailer ef-34ab --extra ab-12cd",
                          }));
  EXPECT_EQ(repo.read({"log", "-1", "--format=%s"}), "style: heal rustfmt-drift, ruff-lint");
  EXPECT_EQ(t::read_file(repo.work() / "crates/a/src/x.rs"), "fn x() {}\n");
  // The remote branch and the local HEAD name the same commit, so the push arrived and nothing was
  // left behind.
  EXPECT_EQ(repo.read({"ls-remote", "origin", std::string("refs/heads/") + kBranch}),
            repo.read({"rev-parse", "HEAD"}) + "\trefs/heads/" + kBranch);
  EXPECT_NE(p->out.str().find("pushed once\n"), std::string::npos) << p->out.str();
  // The old Fixes line is gone from the body, the text around it is kept, and one blank line sets
  // off the new trailer with both nodes.
  EXPECT_EQ(t::read_file(bodies), "Adds x.\n\nnot a closure line\n\nFixes: ef-34ab, ab-12cd\n");
  EXPECT_EQ(gh_calls_like("pr edit").size(), 1u);
  EXPECT_TRUE(fs::is_empty(repo.work() / ".jiv")) << "the body file is removed once gh ran";
  // git does not list empty directories, so the .jiv directory left behind does not show here.
  EXPECT_EQ(repo.read({"status", "--porcelain"}), "");
}

TEST_F(RunOne, AFixerThatChangesNothingOrFailsIsEscalated) {
  // The file is committed and pushed and head is moved along, so the tree is clean for the apply
  // guard and the scripted checks belong to the new commit.
  repo.write("cli/src/y.py", "import os\n");
  repo.commit("already clean");
  repo.git({"push", "-q", "origin", kBranch});
  head = repo.read({"rev-parse", "HEAD"});
  answer_pr(7);
  answer_checks(head, "[" + check_run("lint", "failure", 100, 12) + "," + check_run("fmt", "failure", 100, 11) + "]");
  answer_log("12", "E501 line too long");
  answer_log("11", "Diff in /w/crates/b/src/x.rs at line 1:");
  // An empty directory does not appear in git status, so creating it does not make apply refuse.
  fs::create_directories(repo.work() / "crates/b/src");
  Args a = args();
  a.apply = true;
  auto r = heal(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(p->out.str().find("lint  ruff-lint  escalate  the remedy ran clean and changed nothing, so this red does not "
                              "reproduce here; compare toolchains, or re-read after the next run: cd cli && uv run ruff "
                              "check --fix --no-respect-gitignore src/\n"),
            std::string::npos)
      << p->out.str();
  // The message names the fix command itself, with its directory, because that was the command
  // that failed.
  EXPECT_NE(p->out.str().find("fmt  rustfmt-drift  escalate  the automatic fix did not succeed; run it by hand: cd "
                              "crates/b && cargo +1.94.1 fmt --all\n"),
            std::string::npos);
  // Neither class entered fixed, so commit_step returned false and no push was tried.
  EXPECT_EQ(repo.read({"log", "-1", "--format=%s"}), "already clean") << "nothing is committed";
  EXPECT_EQ(p->out.str().find("pushed once"), std::string::npos);
}

// The trailer is generated, but gh pr edit is made to fail. The reason then appears twice: on
// stderr, and in the finding, together with the command to run by hand.
TEST_F(RunOne, ABodyEditThatFailsIsEscalated) {
  answer_pr(7, "Intro\n");
  answer_checks(head, "[" + check_run("check-pr-node-closure", "failure", 100, 13) + "]");
  // The body holds no closure line, so ef-34ab is the only node and the suggested command needs no
  // --extra.
  answer_log("13", "names ef-34ab, and the exact trailer claims none");
  gh.fail("pr", "HTTP 422");
  Args a = args();
  a.apply = true;
  auto r = heal(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(p->err.str(), "pr-heal: body edit failed: gh pr edit refused the body\n");
  EXPECT_NE(p->out.str().find("check-pr-node-closure  closure-trailer  escalate  the body edit failed (gh pr edit refused "
                              "the body); add it by hand: jiv do pr closure-trailer ef-34ab\n"),
            std::string::npos)
      << p->out.str();
}

}  // namespace
}  // namespace jiv::heal
