#include "pr/heal/apply.h"

#include <gtest/gtest.h>

#include <sstream>

#include "claims/store/lease.h"
#include "feed/fleet_task/fleet_task.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "pr/heal/journal.h"
#include "pr/heal/testing/heal_fixture.h"

namespace jiv::heal {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using testing::check_run;
using namespace std::chrono_literals;

// Holds the helpers that set up a pass and read its traces. rows(), actions() and tasks() look
// only at the journal named by args(), so a test that passes its own events_file has to query that
// journal itself.
class ApplyPass : public ::testing::Test, public testing::HealFixture {
 protected:
  struct Ran {
    int status;
    std::string out, err;
  };
  // Each call is one complete pass. Calls without `given` use the same args(), so a second call
  // sees the tick, the tasks and the flake rows of the first.
  Ran pass(bool dry_run = false, std::optional<Args> given = std::nullopt) {
    std::ostringstream out, err;
    const int status = run_all_apply(given ? *given : args(), dry_run, Io{out, err});
    return {status, out.str(), err.str()};
  }
  // The open-PR listing: one page of the given pull requests.
  void list(const std::vector<Json>& prs) const {
    Json page = Json::array();
    for (const auto& p : prs) page.push_back(p);
    // The extra brackets make an array of pages: two pull requests are answered as [[a, b]], and
    // none as [[]], which is still one page.
    gh.answer(std::string(kBase) + "/pulls?state=open&per_page=100", "[" + page.dump() + "]");
  }
  // `extra` replaces top-level keys whole and does not merge into them. With
  // {"head":{"repo":null}} the listed entry loses its sha and ref, so such a test has to supply
  // them in answer_pr.
  Json listed(int number, const std::string& extra = "{}") const {
    Json pr = {{"number", number}, {"head", {{"sha", head}, {"ref", kBranch}}}, {"base", {{"ref", "main"}}}};
    pr.update(Json::parse(extra));
    return pr;
  }
  // Imports the journal before each query so that rows written by the latest pass are found. A
  // query that fails gives an empty list, the same as no rows, so an expectation of emptiness
  // alone does not prove that the journal was readable.
  std::vector<Json> rows(const std::string& type) const {
    const fs::path journal = args().events_file;
    (void)event_store::import_all(journal);
    event_store::EventQuery q;
    q.types = {type};
    std::vector<Json> out;
    if (auto r = event_store::query_events(journal, q))
      for (const auto& row : *r) out.push_back(Json::parse(row.line)["data"]);
    return out;
  }
  // Flattens each decision row to "pr action: reason", for example "7 healed: the drive loop
  // healed and pushed one fix", in the order the query returns them. Rows of earlier passes stay
  // in the list, which is why later checks look at back().
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& d : rows("pr_heal_pr"))
      out.push_back(d["pr"].get<std::string>() + " " + d["action"].get<std::string>() + ": " + d["reason"].get<std::string>());
    return out;
  }
  // The push verb's stand-in: `jiv do pr push` answers with `script` (sh).
  void push_verb(const std::string& script) const {
    // The call is logged before `script` runs, so a script that ends in exit 3 still leaves its
    // line for tool_calls(). The file answers every jiv subcommand alike, `jiv backlog idea`
    // included, and a later push_verb replaces it.
    t::write_file(bin / "jiv", "#!/bin/sh\necho \"jiv $*\" >> '" + tools.string() + "'\n" + script + "\n");
    fs::permissions(bin / "jiv", fs::perms::owner_all);
  }
  // Open tasks only: a task that a pass has closed disappears from this list. A store that can't
  // be read also comes back as an empty list.
  std::vector<fleet_task::Task> tasks() const {
    auto open = fleet_task::open_tasks(questions_store(args().events_file));
    return open ? *open : std::vector<fleet_task::Task>{};
  }
};

TEST_F(ApplyPass, NoOpenPullRequestsStillTicks) {
  list({});
  auto r = pass();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pr heal: seen=0 healed=0 unknown=0 skipped=\n");
  auto ticks = rows("pr_heal_tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["root"], repo.work().string());
  EXPECT_EQ(ticks[0]["seen"], 0);
  // With no pull request seen there is no state to remember, and the key is left out instead of
  // being written as an empty object.
  EXPECT_FALSE(ticks[0].contains("pr_states"));

  // The same address now fails, so the pass can't tell an empty listing from an unread one. It
  // ends with 4 and prints no summary, and the single tick counted below is the one from the first
  // pass.
  gh.fail(std::string(kBase) + "/pulls?state=open&per_page=100", "HTTP 502");
  r = pass();
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rows("pr_heal_tick").size(), 1u) << "a failed listing writes no tick";
}

TEST_F(ApplyPass, HealsThenLeavesAnUnchangedPullRequestAlone) {
  list({listed(7)});
  answer_pr(7);
  // The run id is 100 and the job id 11: the rerun command and the rerun key use the first,
  // answer_log the second.
  answer_checks(head, "[" + check_run("build", "cancelled", 100, 11) + "]");
  answer_log("11", "");
  auto first = pass();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find('\n') + 1), "\u2500\u2500 PR 7\n");
  EXPECT_NE(first.out.find("build  cancelled  rerun  gh run rerun 100\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("pr heal: seen=1 healed=1 unknown=0 skipped=\n"), std::string::npos);
  EXPECT_EQ(actions(), (std::vector<std::string>{"7 healed: the drive loop healed and pushed one fix"}));
  auto tick = rows("pr_heal_tick").back();
  // A rerun key is the head sha and the run id joined by a colon, so a new head makes old keys
  // stop matching.
  EXPECT_EQ(tick["rerun_keys"], Json::array({head + ":100"}));
  EXPECT_EQ(tick["acted_prs"], Json::parse("[7,7]")) << "rerun and healed in one step";
  EXPECT_EQ(tick["pr_states"]["7"]["head"], head);
  EXPECT_EQ(tick["healed"], 1);
  EXPECT_EQ(tick["rerun"], 1);

  // The rerun key of that head keeps the next pass from skipping it as unchanged.
  auto second = pass();
  EXPECT_NE(second.out.find("\u2500\u2500 PR 7\n"), std::string::npos) << second.out;

  // A tick whose states match and no pending rerun: unchanged, with no header.
  {
    Args a = args();
    a.events_file = (t::tree() / "fresh" / "events.jsonl").string();
    fs::create_directories(t::tree() / "fresh");
    TickFacts f;
    // The digest is copied from the tick of a real pass, not built here, so the test does not
    // depend on how it is computed. The tick emitted below carries it without rerun keys, which is
    // the one difference that lets the unchanged gate close.
    const std::string digest = rows("pr_heal_tick").back()["pr_states"]["7"]["digest"];
    f.states = {{"7", {head, digest}}};
    std::ostringstream err;
    emit_tick_event(a, f, err);
    auto third = pass(false, a);
    EXPECT_EQ(third.out, "skip unchanged: head sha and checks digest match the last sweep\n"
                         "pr heal: seen=1 healed=0 unknown=0 skipped=unchanged=1\n");
    // A dry run looks at it in full, and journals no decision.
    auto dry = pass(true, a);
    EXPECT_NE(dry.out.find("\u2500\u2500 PR 7\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("dry run: nothing was changed, nothing was pushed\n"), std::string::npos);
    event_store::EventQuery q;
    q.types = {"pr_heal_pr"};
    (void)event_store::import_all(a.events_file);
    // Two passes ran on this journal, the skipping one and the rehearsal. One row in total shows
    // that the rehearsal added none.
    auto decided = event_store::query_events(a.events_file, q);
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->size(), 1u) << "only the unchanged skip";
  }
}

TEST_F(ApplyPass, RebaseTriggersBudgetAndOutcomes) {
  // Seven conflicting pull requests of one branch: six push verbs, then the budget.
  std::vector<Json> prs;
  // Mergeable is false both in the listing and in the single answers, so the rebase trigger holds
  // whichever of the two is read.
  for (int n = 1; n <= 7; ++n) prs.push_back(listed(n, R"({"mergeable":false})"));
  list(prs);
  for (int n = 1; n <= 7; ++n) answer_pr(n, "", R"({"mergeable":false})");
  answer_checks(head, "[" + check_run("tests", "failure", 100, 11) + "]");
  answer_log("11", "FAILED tests/a.py::t1");
  push_verb("echo 'pr-push: origin/main behind-before=3 behind-after=0 pushed=1'");
  auto r = pass();
  std::size_t pushes = 0;
  // Counts only exact calls of the push verb. With seven candidates and a budget of six, pull
  // requests 1 to 6 each use one call, and number 7 is turned away before the verb is run.
  for (const auto& c : tool_calls()) pushes += c == "jiv do pr push";
  EXPECT_EQ(pushes, 6u);
  EXPECT_NE(r.out.find("rebased: PR 1 conflicting behind 3 -> 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("skip rebase_budget: 6 rebases already this run\n"), std::string::npos);
  auto acts = actions();
  ASSERT_EQ(acts.size(), 7u);
  EXPECT_EQ(acts[0], "1 rebased: conflicting; behind 3 -> 0");
  EXPECT_EQ(acts[6], "7 skip_rebase_budget: the per-run rebase budget is spent");
  EXPECT_NE(r.out.find("skipped=rebase_budget=1\n"), std::string::npos);
}

TEST_F(ApplyPass, ARebaseConflictBecomesOneFleetTaskAndAnotherFailureFallsThrough) {
  list({listed(7, R"({"mergeable":false})")});
  answer_pr(7, "", R"({"mergeable":false})");
  answer_checks(head, "[" + check_run("types", "failure", 100, 11) + "]");
  answer_log("11", "src/a.py:3: error: bad");
  // The refusal is told apart by its text, not by its exit code: the later "tree is dirty" refusal
  // also exits with 3. Here the names after "conflicting files:" become the reason in the row and
  // part of the task text.
  push_verb("echo 'pr-push: not safely rebasable (conflicting files: a.rs, b.rs). resolve them in the worktree' >&2; exit 3");
  auto r = pass();
  EXPECT_NE(r.out.find("skip rebase_conflict: PR 7 conflicts rebasing onto origin/main; the owner decides\n"
                       "escalated: PR 7 rebase conflict is now a fleet task\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("types  mypy"), std::string::npos) << "no heal attempt after a conflict";
  EXPECT_EQ(actions(), (std::vector<std::string>{"7 skip_rebase_conflict: a.rs, b.rs"}));
  auto open = tasks();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].lane, "heal");
  // The key names the pull request and the kind of trouble but not the files. It is what keeps the
  // next pass from filing a second task.
  EXPECT_EQ(open[0].key, "PR 7 rebase conflict");
  EXPECT_EQ(open[0].text, "heal: PR 7 rebase conflict onto origin/main in: a.rs, b.rs. resolve them in the worktree");
  EXPECT_EQ(open[0].run, "jiv do pr rebase 7");
  EXPECT_EQ(open[0].node, "ab-12cd");
  EXPECT_EQ(open[0].cwd, repo.work().string());

  r = pass();
  EXPECT_EQ(r.out.find("escalated: PR 7"), std::string::npos) << "the task is open: not filed twice";
  EXPECT_EQ(tasks().size(), 1u);

  // A rebase that succeeds later closes it.
  push_verb("echo 'behind-before=1 behind-after=0'");
  // Head and checks are the same as in the passes before, yet the rebase is tried again, so an
  // unresolved conflict is not frozen by the unchanged gate.
  r = pass();
  EXPECT_NE(r.out.find("rebased: PR 7 conflicting behind 1 -> 0\n"), std::string::npos) << r.out;
  EXPECT_TRUE(tasks().empty());

  // Any other refusal falls through to the heal step.
  push_verb("echo 'pr-push: the tree is dirty' >&2; echo 'second line' >&2; exit 3");
  r = pass();
  EXPECT_NE(r.out.find("skip rebase_failed: the push verb refused (pr-push: the tree is dirty); falling through to the heal path\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("types  mypy  escalate  cd cli && uv run mypy src/\n"), std::string::npos);
  EXPECT_EQ(actions().back(), "7 skip_escalate_only: types");
  // The status comes from the escalated types check, which still needs a person.
  EXPECT_EQ(r.status, 1);
}

TEST_F(ApplyPass, GatesThatLeaveAPullRequestAlone) {
  const fs::path claims = t::tree() / "claims-root";
  fs::create_directories(claims);
  Args a = args();
  a.claims_root = claims.string();
  claims::AcquireOpts opts;
  opts.root = claims;
  opts.events_root = claims;
  // The claim key carries the node id found in the branch name feat/ab-12cd, so it covers pull
  // request 2. Pull request 1 has the ref "x" and is stopped by its missing head repository
  // instead.
  ASSERT_TRUE(claims::acquire("node:ab-12cd", "worker-1", opts).acquired());

  // Three pull requests meet three different gates in one pass, which also shows that a failed
  // read of the third does not undo the decisions on the first two.
  list({listed(1, R"({"head":{"repo":null}})"), listed(2), listed(3)});
  answer_pr(1, "", R"({"head":{"sha":")" + head + R"(","ref":"x","repo":null}})");
  answer_pr(2);
  gh.fail(std::string(kBase) + "/pulls/3", "HTTP 500");
  answer_checks(head, "[" + check_run("tests", "failure", 100, 11) + "]");
  auto r = pass(false, a);
  EXPECT_NE(r.out.find("skip claim_held: node:ab-12cd is held by worker-1; the healer never pushes under a live worker\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "pr-heal: gh api repos/{owner}/{repo}/pulls/3 failed: HTTP 500\n");
  EXPECT_EQ(actions(), (std::vector<std::string>{"1 skip_outside: the head repository is gone (a deleted fork)",
                                                 "2 skip_claim_held: node:ab-12cd held by worker-1",
                                                 "3 skip_read_error: gh api repos/{owner}/{repo}/pulls/3 failed: HTTP 500"}));
  // The read error decides the status of the whole pass: fold_status keeps the highest rank, and 4
  // stands above anything the two skips could add.
  EXPECT_EQ(r.status, 4);

  // With the budget spent, every pull request is still seen and journaled as skipped.
  a.deadline = Clock::now() - 1s;
  r = pass(false, a);
  EXPECT_EQ(r.out, "pr heal: seen=3 healed=0 unknown=0 skipped=deadline=3\n");
  EXPECT_EQ(actions().back(), "3 skip_deadline: the drive budget for this root is spent");
}

TEST_F(ApplyPass, InheritedNoWorktreeAndDryRun) {
  // Main fails the same check as the pull request, so nothing red is its own and the pass ends
  // with 0 although the check has failed.
  main_red({"tests"});
  list({listed(7)});
  answer_pr(7);
  answer_checks(head, "[" + check_run("tests", "failure", 100, 11) + "]");
  answer_log("11", "FAILED tests/a.py::t1");
  auto r = pass();
  EXPECT_NE(r.out.find("skip inherited: nothing red here that main is not already red on\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);

  // A failing check of its own on a branch no worktree of this root holds.
  gh.answer("run", R"([{"databaseId":1,"conclusion":"success","headSha":"m","workflowName":"ci"}])");
  answer_checks(head, "[" + check_run("build", "cancelled", 100, 11) + "]");
  // The repository's checkout was on feat/ab-12cd. Moving it to main leaves that branch without a
  // worktree, and a heal has nowhere to run.
  repo.git({"checkout", "-q", "main"});
  r = pass();
  EXPECT_NE(r.out.find("skip no_worktree: no checkout on branch feat/ab-12cd; heal it by hand from that PR's worktree\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);

  // A rehearsal: the report, no rows, no reruns, a tick marked as such.
  const auto decided = actions().size();
  // The branch still has no worktree, but a rehearsal changes nothing and so needs none: it prints
  // the full report and counts the pull request under would_heal.
  r = pass(true);
  EXPECT_NE(r.out.find("dry run: nothing was changed, nothing was pushed\nbuild  cancelled  rerun  gh run rerun 100\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(actions().size(), decided);
  for (const auto& c : gh.calls()) EXPECT_EQ(c.find("run rerun"), std::string::npos) << c;
  EXPECT_EQ(rows("pr_heal_tick").back()["dry_run"], true);
  EXPECT_EQ(rows("pr_heal_tick").back()["would_heal"], 1);
}

TEST_F(ApplyPass, TheSinglePrRunsStatusDecidesTheRow) {
  list({listed(7)});
  answer_pr(7);
  answer_checks(head, "[" + check_run("tests", "failure", 100, 11) + "]");
  answer_log("11", "FAILED tests/a.py::t1");
  // An untracked file is enough to make the worktree dirty. The inner run then refuses with 3, and
  // that status is what turns into the skip_dirty_tree row.
  repo.write("scratch.txt", "mine\n");
  auto r = pass();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "pr-heal: refusing to apply: the worktree has uncommitted changes\n");
  EXPECT_EQ(actions().back(), "7 skip_dirty_tree: the PR's worktree refused an apply");

  // Nothing changed since: the next pass leaves it alone.
  fs::remove(repo.work() / "scratch.txt");
  // The refused pass also recorded the head and the digest. Cleaning the worktree changes neither,
  // so that alone does not bring a new attempt; a new head, a changed check or another journal
  // does.
  r = pass();
  EXPECT_EQ(actions().back(), "7 skip_unchanged: head sha and checks digest match the last sweep");

  // Swept afresh, a rerun GitHub refuses leaves the escalation: still red.
  Args fresh = args();
  fresh.events_file = (t::tree() / "fresh" / "events.jsonl").string();
  fs::create_directories(t::tree() / "fresh");
  // With an empty journal the unchanged gate has nothing to compare with, so the pass reaches the
  // rerun, which is now refused. The pull request then counts as both escalated and still_red in
  // the tick.
  gh.fail("run", "HTTP 403");
  r = pass(false, fresh);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  (void)event_store::import_all(fresh.events_file);
  event_store::EventQuery q;
  q.types = {"pr_heal_pr"};
  auto decided = event_store::query_events(fresh.events_file, q);
  ASSERT_TRUE(decided);
  ASSERT_EQ(decided->size(), 1u);
  EXPECT_EQ(Json::parse(decided->front().line)["data"]["action"], "escalated");
  q.types = {"pr_heal_tick"};
  auto ticks = event_store::query_events(fresh.events_file, q);
  ASSERT_TRUE(ticks);
  const Json tick = Json::parse(ticks->back().line)["data"];
  EXPECT_EQ(tick["still_red"], 1);
  EXPECT_EQ(tick["escalated"], 1);
}

TEST_F(ApplyPass, FlakesAfterAGreenRerunAndTheIdeaOnTheThird) {
  list({listed(7)});
  answer_pr(7);
  // An earlier pass reran run 100 of this head; now its check is green.
  TickFacts earlier;
  // This key ties run 100 to the head. When that run's check is green in the next pass, the pass
  // takes it for a failure that went away on a rerun, which is a flake.
  earlier.rerun_keys = {head + ":100"};
  std::ostringstream err;
  emit_tick_event(args(), earlier, err);
  // The lint failure belongs to run 101, which no earlier tick reran, so it adds no flake row.
  answer_checks(head, "[" + check_run("tests", "success", 100, 11) + "," + check_run("lint", "failure", 101, 12) + "]");
  answer_log("11", "FAILED tests/a.py::t1\n");
  answer_log("12", "E501 too long");
  push_verb("echo 'created idea ab-99ff'");
  auto r = pass();
  auto flakes = rows("pr_heal_flake");
  ASSERT_EQ(flakes.size(), 1u) << r.out << r.err;
  // The key is the test named in the log of job 11, while the guard is head, run and check. Flakes
  // of one test can thus be counted across heads, and one rerun is still recorded only once.
  EXPECT_EQ(flakes[0], Json::parse(R"({"key_guard":")" + head + R"(:100:tests","key":"tests/a.py::t1","sha":")" + head +
                                   R"(","run_id":"100","check":"tests"})"));
  r = pass();
  EXPECT_EQ(rows("pr_heal_flake").size(), 1u) << "the guard: one row per head, run and check";

  // Two earlier flakes of the same test under other heads: the third files the idea.
  events::EventEmitter em(args().events_file, "pr-heal");
  ASSERT_TRUE(em.emit_fields("pr_heal_flake", Json::parse(R"({"key_guard":"x:1:tests","key":"tests/a.py::t1"})")));
  // Clears the call log, so the search below finds only calls made by the pass that follows.
  fs::remove(tools);
  TickFacts again;
  again.rerun_keys = {head + ":100"};
  // A fresh journal directory holds the same history but not this head's guard.
  Args b = args();
  b.events_file = (t::tree() / "second" / "events.jsonl").string();
  fs::create_directories(t::tree() / "second");
  events::EventEmitter em2(b.events_file, "pr-heal");
  // Two rows with different guards but the same test key count as two earlier flakes. The one
  // found by the pass makes three, the number that appears in the idea's text.
  for (auto g : {"x:1:tests", "y:2:tests"})
    ASSERT_TRUE(em2.emit_fields("pr_heal_flake", Json{{"key_guard", g}, {"key", "tests/a.py::t1"}}));
  emit_tick_event(b, again, err);
  r = pass(false, b);
  EXPECT_NE(std::find(tool_calls().begin(), tool_calls().end(),
                      "jiv backlog idea tests/a.py::t1 is flaky: passed on rerun 3 times --source-kind from_observation"),
            tool_calls().end())
      << ::testing::PrintToString(tool_calls());
  (void)event_store::import_all(b.events_file);
  event_store::EventQuery q;
  q.types = {"pr_heal_flake"};
  auto stored = event_store::query_events(b.events_file, q);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ(Json::parse(stored->back().line)["data"]["node_id"], "ab-99ff");

  // Later flakes of the test carry the idea's node and file no second idea.
  Args c = args();
  c.events_file = (t::tree() / "third" / "events.jsonl").string();
  fs::create_directories(t::tree() / "third");
  events::EventEmitter em3(c.events_file, "pr-heal");
  ASSERT_TRUE(em3.emit_fields("pr_heal_flake", Json{{"key_guard", "x:1:tests"}, {"key", "tests/a.py::t1"}}));
  ASSERT_TRUE(em3.emit_fields("pr_heal_flake",
                              Json{{"key_guard", "y:2:tests"}, {"key", "tests/a.py::t1"}, {"node_id", "ab-77ee"}}));
  // The newest earlier row has no node_id, while the one before it has. The expected ab-77ee can
  // therefore only be found by looking further back than the last flake.
  ASSERT_TRUE(em3.emit_fields("pr_heal_flake", Json{{"key_guard", "z:3:tests"}, {"key", "tests/a.py::t1"}}));
  emit_tick_event(c, again, err);
  fs::remove(tools);
  r = pass(false, c);
  for (const auto& call : tool_calls()) EXPECT_EQ(call.find("backlog idea"), std::string::npos) << call;
  (void)event_store::import_all(c.events_file);
  stored = event_store::query_events(c.events_file, q);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ(Json::parse(stored->back().line)["data"]["node_id"], "ab-77ee");
}

TEST_F(ApplyPass, AnUnknownFailureBecomesATaskOnceARerunDidNotCureIt) {
  list({listed(7)});
  answer_pr(7);
  // "odd" belongs to run 100 and can be rerun. "ext" has a page address that gives no run id, so a
  // rerun is not possible and there is nothing to wait for before filing it.
  answer_checks(head, "[" + check_run("odd", "failure", 100, 11) + "," +
                          R"({"id":12,"name":"ext","status":"completed","conclusion":"failure","html_url":"https://ci.example/1"})" +
                          "]");
  answer_log("11", "something new");
  auto r = pass();
  // "ext" names no run: a task at once; "odd" was only rerun in this pass.
  auto open = tasks();
  ASSERT_EQ(open.size(), 1u) << r.out;
  EXPECT_EQ(open[0].key, "PR 7 check ext");
  EXPECT_EQ(open[0].run, "jiv do pr heal 7");
  EXPECT_EQ(open[0].text, "heal: PR 7 check ext failed with no playbook signature. Classify it with `jiv do pr heal 7` "
                          "(that report carries the log tail) or add a signature in crates/jiv-agents/src/heal.");
  EXPECT_NE(r.out.find("escalated: PR 7 check ext is now a fleet task\n"), std::string::npos);
  // Both checks count as unknown, although only one of them has become a task so far.
  EXPECT_NE(r.out.find("pr heal: seen=1 healed=0 unknown=2 skipped="), std::string::npos) << r.out;
  EXPECT_EQ(rows("pr_heal_tick").back()["unknown"], 2);

  // The next pass: the rerun of "odd" is in an earlier tick, so it is filed too.
  r = pass();
  open = tasks();
  ASSERT_EQ(open.size(), 2u) << r.out;
  EXPECT_EQ(open[1].key, "PR 7 check odd");
}

TEST(WorktreesByBranch, PorcelainPairs) {
  pr_rebase::testing::GitRepo repo;
  repo.git({"worktree", "add", "-q", "-b", "feat/x", (t::tree() / "wt-x").string()});
  // A detached worktree has no branch, so it gives no pair: three worktrees exist and two pairs
  // come back.
  repo.git({"worktree", "add", "-q", "--detach", (t::tree() / "wt-d").string()});
  auto got = worktrees_by_branch("git", repo.work());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, fs::path>{"main", repo.work()}));
  EXPECT_EQ(got[1].first, "feat/x");
  // Both sides are made canonical because git may print a path with its symbolic links resolved.
  EXPECT_EQ(fs::canonical(got[1].second), fs::canonical(t::tree() / "wt-x"));
  // A directory that does not exist yields an empty list, not an error, so a caller can't tell it
  // from a repository without branches checked out.
  EXPECT_TRUE(worktrees_by_branch("git", t::tree() / "nowhere").empty());
}

TEST(MergeSlot, HolderPullRequest) {
  const fs::path root = t::tree() / "slots";
  fs::create_directories(root);
  claims::AcquireOpts opts;
  opts.root = root;
  opts.events_root = root;
  // The holder's number is written with a plus sign on purpose of this case: "pr:+12" is read as
  // 12.
  ASSERT_TRUE(claims::acquire("merge-slot:main", "pr:+12", opts).acquired());
  ASSERT_TRUE(claims::acquire("merge-slot:dev", "session-9", opts).acquired());
  EXPECT_EQ(merge_slot_holder_pr("main", root, t::tree()), 12u);
  EXPECT_EQ(merge_slot_holder_pr("dev", root, t::tree()), std::nullopt) << "a holder that is no pull request";
  // A slot nobody holds and a missing base both give nullopt, the same answer as a holder that is
  // no pull request. The result alone therefore does not say that the slot is free.
  EXPECT_EQ(merge_slot_holder_pr("free", root, t::tree()), std::nullopt);
  EXPECT_EQ(merge_slot_holder_pr(std::nullopt, root, t::tree()), std::nullopt);
}

}  // namespace
}  // namespace jiv::heal
