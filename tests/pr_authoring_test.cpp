// The PR authoring verbs as agents run them through jiv-agents, on a checkout
// with a bare origin: the worktree door, the test delta, the two-phase rebase
// and the guarded push with its in-flight query.
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "os/env/env.h"
#include "pr/push/testing/fake_gh.h"
#include "pr/rebase/testing/git_repo.h"

#include <csignal>

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using pr_rebase::testing::GitRepo;

// Runs `jiv-agents` in the directory the caller must choose, since most of these verbs find their
// repository from it. `input` becomes the program's standard input.
ProcResult agents(std::vector<std::string> args, const fs::path& cwd, const std::string& input = "") {
  args.insert(args.begin(), bin("jiv-agents").string());
  RunOptions o;
  o.cwd = cwd;
  o.input = input;
  return run(args, o);
}

// The steps share one checkout and depend on their order: the commit on `feat` feeds the test
// delta, the move of main feeds the rebase, and the push expects the rebased branch.
TEST(PrAuthoring, TheFourVerbsAnswerThroughTheProgram) {
  GitRepo repo;
  repo.git({"checkout", "-q", "-b", "feat"});
  repo.write("tests/test_a.py", "def test_a():\n    pass\n");
  repo.commit("a test");

  // The request arrives as JSON on standard input and the program is started outside the checkout,
  // so the repository can only come from the `cwd` in the payload.
  auto door = agents({"pr-worktree"}, tree(), R"({"cwd":")" + repo.work().string() + R"(","branch":"feat"})");
  EXPECT_EQ(door.exit_code, 0) << door.err;
  auto answer = json_text::parse(door.out);
  ASSERT_TRUE(answer) << door.out;
  // Both sides are made canonical because the same directory may be spelled differently when a
  // parent is a symbolic link.
  EXPECT_EQ(fs::canonical((*answer)["worktree"].get<std::string>()), fs::canonical(repo.work()));
  // A lone brace is truncated JSON, which is refused with exit 2 and a message under the verb's
  // name.
  door = agents({"pr-worktree"}, tree(), "{");
  EXPECT_EQ(door.exit_code, 2);
  EXPECT_TRUE(door.err.starts_with("pr-worktree: invalid request: ")) << door.err;

  // The branch adds one test and removes none, so the net is 1 - 0 = +1. That exceeds the limit of
  // 0 and gives exit 1. The table is still printed.
  auto delta = agents({"test-delta", "--base", "main", "--max-net", "0"}, repo.work());
  EXPECT_EQ(delta.exit_code, 1) << delta.err;
  EXPECT_NE(delta.out.find("| **Total** | **1** | **0** | **+1** |"), std::string::npos) << delta.out;
  EXPECT_EQ(agents({"test-delta"}, repo.work()).err, "usage: jiv-agents test-delta --base <ref> [--max-net <n>]\n");

  // Main moves in a file the branch does not touch, so the rebase has a commit to take in but
  // nothing to conflict with.
  repo.commit_on_origin("main", "other.txt", "o\n", "main moves");
  auto rebase = agents({"pr-rebase"}, repo.work());
  EXPECT_EQ(rebase.exit_code, 0) << rebase.err;
  EXPECT_EQ(rebase.out, R"({"status":"clean","base":"origin/main"})" "\n");

  // `behind-before=0` rests on the rebase just above: without it the branch would lack the commit
  // that was put on origin's main.
  auto push = agents({"pr-push", "--stamps-dir", (tree() / "stamps").string()}, repo.work());
  EXPECT_EQ(push.exit_code, 0) << push.err;
  EXPECT_EQ(push.out, "pr-push: origin/main behind-before=0 behind-after=0 integrate=none preflight=skipped ci=settled sha=" +
                          repo.read({"rev-parse", "--short", "HEAD"}) + " pushed=1\n");
  // `ls-remote` prints the hash, a tab and the ref name. Comparing it with the local HEAD checks
  // the push against origin itself and not against the verb's own report.
  EXPECT_EQ(repo.read({"ls-remote", "origin", "refs/heads/feat"}), repo.read({"rev-parse", "HEAD"}) + "\trefs/heads/feat");
  // A branch unknown to origin is an ordinary answer, with an empty head and exit 0.
  auto query = agents({"pr-push", "--in-flight", "nowhere"}, repo.work());
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.out, R"({"branch":"nowhere","head":"","in_flight":false})" "\n");
  EXPECT_EQ(agents({"pr-push", "--cwd"}, repo.work()).err, "pr-push: --cwd needs a value\n");

  // The dash makes the verb read the body from standard input.
  auto body = agents({"pr-body-check", "--body-file", "-", "--base", "origin/main"}, repo.work(), "Fixes it.\n");
  EXPECT_EQ(body.exit_code, 0) << body.err;
  EXPECT_TRUE(body.out.ends_with("pass ruling-citations\npr-body-check: 1 ran, 0 failed\n")) << body.out;

  // The title is checked before the remote: this checkout would also fail the owner lookup, yet
  // only the title is named.
  auto create = agents({"pr-create", "--check-only"}, repo.work());
  EXPECT_EQ(create.exit_code, 2);
  EXPECT_TRUE(create.err.starts_with("pr-create: --title is required\nusage: jiv do pr create ")) << create.err;
  // With a title given, the call reaches the next condition. Origin is a bare repository on disk,
  // so no owner and name can be derived from its path.
  create = agents({"pr-create", "--title", "T", "--check-only"}, repo.work());
  EXPECT_EQ(create.exit_code, 2);
  EXPECT_EQ(create.err, "pr-create: could not resolve owner/repo: origin is not a github remote: " +
                            repo.origin().string() + "\n");
}

TEST(PrAuthoring, PrHealListThroughTheProgram) {
  GitRepo repo;
  // The remote is written as `O/R`, while the canned answer below is keyed by `o/r`. The call
  // finds it only because the name is lowercased first.
  repo.git({"remote", "set-url", "origin", "git@github.com:O/R.git"});
  pr_push::testing::FakeGh gh(tree() / "gh");
  gh.answer("repos/o/r/pulls?state=open&per_page=100&page=1",
            R"([{"number":3,"state":"open","title":"t","head":{"ref":"topic","repo":{"full_name":"o/r"}},)"
            R"("base":{"repo":{"full_name":"o/r"}},"html_url":"https://github.com/o/r/pull/3","body":"b"}])");
  RunOptions o;
  o.cwd = repo.work();
  o.env["PATH"] = (tree() / "gh").string() + ":" + env::var("PATH").value_or("/usr/bin:/bin");
  auto list = run({bin("jiv-agents").string(), "pr-heal", "list"}, o);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The row is reshaped from the API's answer: `open` becomes `OPEN`, and equal head and base
  // repositories give `isCrossRepository` false. A pull request that no node claims is still
  // listed, as `untracked` with the reasons spelled out.
  EXPECT_EQ(list.out,
            R"([{"number":3,"state":"OPEN","title":"t","headRefName":"topic","isCrossRepository":false,)"
            R"("url":"https://github.com/o/r/pull/3","node_id":null,"node_binding":"untracked","node_binding_detail":)"
            R"("branch 'topic' names no real node; no node carries #3 at https://github.com/o/r/pull/3; body carries )"
            R"(no closure line"}])" "\n");
  // The summary goes to stderr, which leaves stdout as one parseable JSON line.
  EXPECT_EQ(list.err, "pr list: o/r (origin of " + repo.work().string() + "; pass --repo owner/repo to choose), 1 rows\n");

  // A bad argument is also answered as JSON on stdout, with stderr empty, so a caller parses a
  // single stream in both cases.
  auto usage = run({bin("jiv-agents").string(), "pr-heal", "list", "--state", "merged"}, o);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, R"({"error":"--state must be open, closed, or all"})" "\n");
  EXPECT_EQ(usage.err, "");
}

// Every pr-heal form but `list` is the heal verb.
TEST(PrAuthoring, PrHealThroughTheProgram) {
  GitRepo repo;
  auto playbook = agents({"pr-heal", "--playbook"}, repo.work());
  EXPECT_EQ(playbook.exit_code, 0) << playbook.err;
  EXPECT_EQ(playbook.out.substr(0, playbook.out.find('\n')), "signature       rerunnable  remedy");
  EXPECT_NE(playbook.out.find("\nunknown         yes        rerun once per (sha, run id), then escalate with the last 40 "
                              "log lines\n"),
            std::string::npos);

  // `--apply` says how to act but not on what. The missing target gives exit 4, whereas `pr-heal
  // list` uses 2 for its usage errors.
  auto bare = agents({"pr-heal", "--apply"}, repo.work());
  EXPECT_EQ(bare.exit_code, 4);
  EXPECT_EQ(bare.err, "pr-heal: needs a PR number (or --all, or --playbook)\n");

  // The journal named here has not been created. That counts as no history, and the status is
  // still exit 0.
  auto status = agents({"pr-heal", "--status", "--armed", "--events-file", (tree() / "events.jsonl").string()}, repo.work());
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "Heal: armed; never ran\n");

  // A pull request read through the gh stand-in: its only check is red with a
  // type error, so the report escalates it and exits 1.
  pr_push::testing::FakeGh gh(tree() / "gh");
  // The answers below are keyed by this hash, so the check runs, workflow runs and commit status
  // all hang on the head that the pull request answer reports.
  const std::string head = repo.read({"rev-parse", "HEAD"});
  // The braces are literal: this verb passes gh its own `{owner}/{repo}` placeholders, where
  // `pr-heal list` spells out `o/r`. A key must match the words as they are sent.
  gh.answer("repos/{owner}/{repo}/pulls/5",
            R"({"head":{"sha":")" + head + R"(","ref":"main","repo":{"full_name":"o/r"}},"base":{"ref":"main","repo":{"full_name":"o/r"}},"author_association":"OWNER"})");
  gh.answer("repos/{owner}/{repo}/commits/" + head + "/check-runs",
            R"([{"check_runs":[{"id":3,"name":"types","status":"completed","conclusion":"failure","html_url":"https://github.com/o/r/actions/runs/9/job/3","started_at":"2026-01-01T00:00:00Z"}]}])");
  gh.answer("repos/{owner}/{repo}/actions/runs?head_sha=" + head + "&per_page=100", R"([{"workflow_runs":[]}])");
  gh.answer("repos/{owner}/{repo}/commits/" + head + "/status", R"({"statuses":[]})");
  // The log text carries the file, line and `error:` shape of a type checker's message, behind the
  // timestamp that CI puts before each line.
  gh.answer("repos/{owner}/{repo}/actions/jobs/3/logs", "2026-01-01T00:00:00Z src/a.py:1: error: no\n");
  gh.answer("run", R"([{"databaseId":1,"conclusion":"success","headSha":"m","workflowName":"ci"}])");
  auto one = agents({"pr-heal", "5", "--gh-bin", gh.program()}, repo.work());
  EXPECT_EQ(one.exit_code, 1) << one.err;
  EXPECT_EQ(one.out, "dry run: nothing was changed, nothing was pushed\ntypes  mypy  escalate  cd cli && uv run mypy src/\n");
}

// --detach starts this very program again in the background; the pass it runs
// (here one whose listing fails at once) removes the pid file that names it.
TEST(PrAuthoring, PrHealDetachReExecutesTheProgram) {
  const fs::path events = tree() / "heal" / "events.jsonl";
  fs::create_directories(events.parent_path());
  auto launch = agents({"pr-heal", "--all", "--apply", "--detach", "--gh-bin", (tree() / "no-gh").string(), "--events-file",
                        events.string(), "--cwd", tree().string()},
                       tree());
  EXPECT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_EQ(launch.out, "");
  // The arm row names the pass it started.
  (void)event_store::import_all(events);
  event_store::EventQuery q;
  q.types = {"control_plane_tick"};
  auto rows = event_store::query_events(events, q);
  ASSERT_TRUE(rows);
  // Fatal on purpose, since `front()` on an empty list is undefined.
  ASSERT_EQ(rows->size(), 1u);
  const auto row = json_text::parse(rows->front().line);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["data"]["arm"], "heal");
  EXPECT_EQ((*row)["data"]["acted"], 1) << (*row)["data"].dump();
  const std::string detail = (*row)["data"]["detail"];
  // The prefix `spawned pid ` is 12 characters long, so `substr(12)` starts at the digits.
  // Checking the prefix first keeps `stoi` from throwing on other text.
  ASSERT_EQ(detail.rfind("spawned pid ", 0), 0u) << detail;
  const int pid = std::stoi(detail.substr(12));
  // Signal 0 delivers nothing and only asks whether the process exists. The pass was started by
  // the launcher and is not a child of this test, so it is polled instead of waited for. The pid
  // file may be looked for only after this, as it belongs to a pass still running until then.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the background pass ends";
  EXPECT_FALSE(fs::exists(tree() / "heal" / "heal" / "pr-heal.pid")) << "the pass removed the pid file that names it";
}

}  // namespace
}  // namespace jiv::testing
