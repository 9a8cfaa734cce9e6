// `backlog triage` end to end through the built program: the project of the
// repository a run starts in, verdicts on standard input, and an apply that
// writes the graph and journals `triage_applied` into the repository's space.
#include <gtest/gtest.h>

#include "backlog_support.h"
#include "base/time_text/time_text.h"
#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace backlog_support;
using json_text::Json;

// Gives each test a git repository at repo and runs the built program from inside it. Which
// project a run belongs to follows from that working directory, so a test picks its scope through
// o.cwd and the cwd of the rows it seeds.
struct Triage : ::testing::Test {
  fs::path repo = tree() / "repo";
  void SetUp() override {
    fs::create_directories(repo / "src");
    ASSERT_EQ(run({"/usr/bin/env", "git", "init", "-q", repo.string()}).exit_code, 0);
    // Resolved only after the directory exists, because fs::canonical throws on a missing path.
    // The seeded rows and the working directory then spell the repository the same way even when
    // the temporary directory is reached through a link.
    repo = fs::canonical(repo);
  }
  RunOptions opts(std::string input = {}) const {
    RunOptions o;
    // An entry of nullopt carries no value: it keeps a setting of the developer's own shell from
    // choosing another tracker, event log or configuration for the run.
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["JIV_EVENTS_PATH"] = std::nullopt;
    o.env["JIV_CONFIG"] = std::nullopt;
    o.cwd = repo;
    o.input = std::move(input);
    return o;
  }
  ProcResult triage(std::vector<std::string> args, const RunOptions& o) const {
    args.insert(args.begin(), {bin("jiv-agents").string(), "backlog", "triage"});
    return run(args, o);
  }
};

TEST_F(Triage, ScopedContextRankFromStdinAndApply) {
  // Row 1 ties project app to this repository through its cwd under repo/src. Row 2 has no cwd and
  // is in scope by project name alone, and row 3 belongs to lib, so the context counts 2. Row 2 is
  // p0 and leads the candidates although it was seeded second.
  seed({Json{{"id", "ab-00000001"}, {"title", "Here"}, {"project", "app"}, {"cwd", (repo / "src").string()}},
        Json{{"id", "ab-00000002"}, {"title", "Also here"}, {"project", "app"}, {"priority", "p0"}},
        Json{{"id", "ab-00000003"}, {"title", "Elsewhere"}, {"project", "lib"}, {"cwd", "/srv/lib"}}});
  auto ctx = triage({"context"}, opts());
  ASSERT_EQ(ctx.exit_code, 0) << ctx.err;
  const Json doc = Json::parse(ctx.out);
  EXPECT_EQ(doc["scope"], "project 'app' (auto-detected)");
  ASSERT_EQ(doc["count"], 2);
  EXPECT_EQ(doc["candidates"][0]["id"], "ab-00000002");

  // The winner lies outside the detected project, yet it still takes first place: the verdicts
  // name their nodes by id.
  auto ranked = triage({"rank"}, opts(R"([{"winner":"ab-00000003","loser":"ab-00000002"}])"));
  ASSERT_EQ(ranked.exit_code, 0) << ranked.err;
  EXPECT_EQ(Json::parse(ranked.out)["order"][0]["id"], "ab-00000003");

  // Three proposals go in: one dependency, one valid deferral and one deferral of an id the graph
  // lacks. The apply keeps the first two, reports zz and exits 3, which the journal records as
  // proposed 3, dropped 1.
  write_file(repo / "proposal.json",
             R"({"dependencies":[{"from":"ab-00000002","to":"ab-00000001"}],"defer":[{"id":"ab-00000003","reason":"later"},{"id":"zz"}]})");
  auto applied = triage({"apply", "proposal.json"}, opts());
  EXPECT_EQ(applied.exit_code, 3) << applied.err;
  EXPECT_EQ(applied.err, "defer references unknown id: Some(String(\"zz\"))\n");
  EXPECT_EQ(Json::parse(applied.out)["applied"].dump(),
            R"({"dependencies":1,"priority_changes":0,"duplicates_flagged":0,"deferred":1})");
  // The edge direction matters here: from 2 to 1 means that 1 waits for 2, so the blocker is
  // stored on the "to" node.
  EXPECT_EQ(stored("ab-00000001")["blocked_by"], Json::array({"ab-00000002"}));
  EXPECT_EQ(stored("ab-00000003")["status"], "deferred");
  const auto journaled = events("triage_applied");
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0]["source"], "backlog");
  EXPECT_EQ(journaled[0]["data"].dump(),
            R"({"applied":{"dependencies":1,"priority_changes":0,"duplicates_flagged":0,"deferred":1},)"
            R"("priority_moves":[],"proposed":3,"dropped":1})");
}

// The health check through the built program against the GitHub model: a node
// closed over an open pull request breaches, is recorded in the history and
// told on the terminal surface; once the pull request merges the check is
// healthy, and the trend reads both runs back.
TEST_F(Triage, HealthCheckAgainstTheGithubModelAndTheTrend) {
  const fs::path fake = tree() / "fake";
  RunOptions o = opts();
  for (auto& [k, v] : github_model_env(fake)) o.env[k] = v;
  // An ASSERT in this lambda returns from the lambda only, so the test body runs on after a failed
  // seeding step.
  auto seed_gh = [&](std::vector<std::string> words) {
    words.insert(words.begin(), fake_bin("fake-github").string());
    auto r = run(words, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  seed_gh({"repo", "o/r"});
  const fs::path co = tree() / "co";
  seed_gh({"clone", "o/r", co.string()});
  RunOptions in_co = o;
  in_co.cwd = co;
  ASSERT_EQ(run({"/bin/sh", "-c", "git checkout -q -b b && echo x > x && git add x && git commit -qm x && git push -q origin b"},
                in_co).exit_code, 0);
  seed_gh({"pr", "open", "o/r", "--head", "b"});
  // Taken from the current time, so the node is one day old whenever the test runs.
  const std::string yesterday =
      time_text::rfc3339_seconds(time_text::Clock::now() - std::chrono::hours(24));
  seed({Json{{"id", "ab-00000001"}, {"title", "Shipped?"}, {"status", "done"}, {"completed_at", yesterday},
             {"pr_number", 1}, {"pr_url", "https://github.com/o/r/pull/1"}}});

  auto breach = triage({"health", "--check"}, o);
  EXPECT_EQ(breach.exit_code, 4) << breach.err;
  EXPECT_EQ(breach.out, "Backlog health: BREACH\n  [INFO] done_not_merged: actual=1.0, threshold=0.0\n");
  EXPECT_NE(breach.err.find("Backlog health breach in "), std::string::npos) << breach.err;
  // A plain report exits 0 even while the breach stands; exit 4 belongs to --check. This run also
  // leaves no history entry, which is why the trend below finds 2 entries after three health runs.
  auto shown = triage({"health", "--json"}, o);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out)["done_not_merged"][0]["pr_state"], "OPEN");

  seed_gh({"pr", "merge", "o/r", "1"});
  auto ok = triage({"health", "--check"}, o);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("Backlog health: OK (no thresholds breached) - ", 0), 0u) << ok.out;

  auto trend = triage({"trend", "--json"}, o);
  ASSERT_EQ(trend.exit_code, 0) << trend.err;
  EXPECT_EQ(Json::parse(trend.out)["entries"], 2);
}

}  // namespace
}  // namespace jiv::testing
