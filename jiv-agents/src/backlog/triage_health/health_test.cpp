// The health report document and the `health` and `trend` verbs run through
// the triage group's entry, over a seeded graph in a test tree.
#include "backlog/triage_health/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_cli/testing/triage_fixture.h"
#include "backlog/triage_health/breach.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"

namespace jiv::backlog::triage_health {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;
using testing_triage::Ran;

// Runs the group's entry as a front end would and returns the exit code with both streams kept
// apart. Each capture has to be collected before the next run, because gtest holds one capture per
// stream at a time.
Ran run_group(const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_triage(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Braced initialisers are evaluated left to right, and stdout was already collected above, so
  // both captures are closed by the time the result is returned.
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// The keys come out in the order the document iterates them, and the callers compare that order
// too. This relies on Json keeping insertion order; a sorted object would put
// `acknowledged_resolved` ahead of `scope`.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Clears the history override and empties the useful PATH for the length of each test. Tests that
// expect a record also set JIV_STATE_DIR to the tree's `state` directory, which makes the verbs
// write where `history()` looks.
class HealthVerb : public testing_triage::TriageTree {
 protected:
  fs::path history() { return t::tree() / "state" / "history" / "health-history.jsonl"; }
  // Counts newlines, which equals the number of records because append_history ends every record
  // with one. A missing file counts as zero, so a test can assert that nothing was recorded.
  std::size_t history_lines() {
    if (!fs::exists(history())) return 0;
    const std::string text = t::read_file(history());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static fs::path config_file() { return t::tree() / "config" / "settings.yaml"; }
  // May be called several times in one test. The file is rewritten whole, so settings from an
  // earlier call do not linger, and `emplace` destroys the previous scope before it builds the
  // next one.
  void settings(const std::string& yaml) {
    t::write_file(config_file(), yaml);
    config_.emplace("JIV_CONFIG", config_file().string());
  }
  // No `gh` to reach: the done-not-merged listing stays out of these runs.
  t::EnvScope more_{{{"JIV_HEALTH_HISTORY", std::nullopt}, {"PATH", "/nonexistent"}}};
  std::optional<t::EnvScope> config_;
};

// Sections with nothing to report must still be present, so a reader of the JSON need not test for
// missing members.
TEST_F(HealthVerb, AnEmptyBacklogGivesEveryMemberInOrder) {
  auto r = health_report(std::nullopt, false, 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{
                             "scope", "idea_pile_depth", "stale_ready_nodes", "failure_prone_nodes", "collisions",
                             "acknowledged_resolved", "project_cwd_mismatch", "project_cwd_mismatch_nodes",
                             "orphan_feature_rate", "orphan_feature_nodes", "done_not_merged",
                             "done_not_merged_unknown", "supersession_unverified", "blocked_by_held",
                             "stranded_by_failed_blocker", "ownership_defects", "totals"}));
  // Compared as dumped text because a numeric comparison would accept an integer 0 as well; the
  // rate has to stay a floating value even when there are no features.
  EXPECT_EQ((*r)["orphan_feature_rate"].dump(), "0.0");
  EXPECT_EQ((*r)["totals"].dump(),
            R"({"pending":0,"ideas":0,"stale":0,"failure_prone":0,"collisions":0,"acknowledged_resolved":0,)"
            R"("project_cwd_mismatch":0,"stranded_by_failed_blocker":0,"ownership_defects":0})");
}

TEST_F(HealthVerb, SectionsFillTheReportAndItsTotals) {
  // One node for each section under test: an idea, a ready node from 2020 that is far past 30
  // days, and an automatically deferred node that blocks two others. The last three give one
  // stranding blocker with two dependents.
  seed({Json::parse(R"({"id":"ab-00000001","title":"Idea","status":"idea"})"),
        Json::parse(R"({"id":"ab-00000002","title":"Old","status":"ready","created_at":"2020-01-01T00:00:00Z"})"),
        Json::parse(R"({"id":"ab-00000003","title":"Failed","status":"deferred","deferred_at":"2026-01-01T00:00:00Z","deferred_reason":"auto-failure: 3 attempts"})"),
        Json::parse(R"({"id":"ab-00000004","title":"Dep a","status":"blocked","blocked_by":["ab-00000003"]})"),
        Json::parse(R"({"id":"ab-00000005","title":"Dep b","status":"blocked","blocked_by":["ab-00000003"]})")});
  // The canonical journal of this repository: one triage apply and no routing.
  ASSERT_EQ(t::run({"/usr/bin/git", "init", "-q", work().string()}).exit_code, 0);
  // Four journal lines: blanks, a broken object, an array and one real event. Only the last may be
  // counted, so `applies` below is 1 and the damaged lines must not fail the report.
  t::write_file(work() / ".jiv" / "events.jsonl",
                "   \n{\n[1,2]\n" R"({"ts":"2026-01-01T00:00:00Z","type":"triage_applied","source":"backlog","data":{"proposed":2,"dropped":1,"applied":{"priority_changes":1}}})" "\n");
  auto r = health_report(std::nullopt, true, 30);
  ASSERT_TRUE(r) << r.error();
  const auto keys = keys_of(*r);
  // Stops the test before `keys[1]` could index past the end.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[1], "triage_metrics") << "no routing: the triage figures follow the scope";
  EXPECT_EQ((*r)["idea_pile_depth"], 1);
  EXPECT_EQ((*r)["stale_ready_nodes"].size(), 1u);
  EXPECT_EQ((*r)["totals"]["ideas"], 1);
  ASSERT_EQ((*r)["stranded_by_failed_blocker"].size(), 1u);
  EXPECT_EQ((*r)["totals"]["stranded_by_failed_blocker"], 2) << "dependents are counted, not blockers";
  EXPECT_EQ((*r)["triage_metrics"]["applies"], 1) << "the array line is an event the folds pass over";
}

// The same error must reach the user by every route: the document call returns it, and the verb
// prints it after its prefix and exits 2, with or without `--check`.
TEST_F(HealthVerb, AnUnreadableBacklogFailsTheReportAndTheVerb) {
  break_graph();
  auto r = health_report(std::nullopt, false, 30);
  ASSERT_FALSE(r);
  // `--quiet` is included because it silences only a healthy verdict, not a failure to read the
  // backlog.
  for (const auto& words : {std::vector<std::string>{"health"}, {"health", "--check", "--quiet"}}) {
    Ran v = run_group(words);
    EXPECT_EQ(v.code, 2);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err, "jiv triage: " + r.error() + "\n");
  }
  // The check run fails before the recording step, so an unreadable backlog leaves no misleading
  // record in the history.
  EXPECT_EQ(history_lines(), 0u) << "nothing else ran";
}

// Without `--check` the verb only displays: it exits 0 and leaves the history alone. Flag parsing
// is covered here as well.
TEST_F(HealthVerb, ShowModeTextAndJson) {
  Ran plain = run_group({"health"});
  EXPECT_EQ(plain.code, 0);
  auto report = health_report(std::nullopt, false, 30);
  ASSERT_TRUE(report);
  // Read from the report itself, so the expected text does not depend on how the scope is named in
  // the test tree.
  const std::string scope = (*report)["scope"];
  EXPECT_EQ(plain.out, "Backlog health: " + scope +
                           "\n  pending: 0\n  ideas: 0\n  stale (>30d ready): 0\n  failure-prone (>1 attempt, no PR): 0\n"
                           "  collisions (medium+): 0\n  acknowledged-resolved: 0\n  project<->cwd mismatches: 0\n"
                           "  orphan features (no mission edge): 0% (0)\n  stranded by failed blocker: 0\n");
  // A value that begins with a dash is still taken as the value, and a negative age is passed
  // through to the label unchanged.
  Ran stale = run_group({"health", "--stale-days", "-5", "--verbose"});
  EXPECT_NE(stale.out.find("  stale (>-5d ready): 0\n"), std::string::npos) << stale.out;
  // The option takes the next word whatever it is. `--json` is not a number, so the age stays at
  // 30, and since the word is used up the output is text, not JSON.
  Ran eaten = run_group({"health", "--stale-days", "--json"});
  EXPECT_NE(eaten.out.find("  stale (>30d ready): 0\n"), std::string::npos) << "--json was the value";
  // Only a note on stderr is added; stdout has to match the plain run exactly.
  Ran quiet = run_group({"health", "--quiet"});
  EXPECT_EQ(quiet.err,
            "Note: --quiet has no effect without --check (this command is always silent in healthy state when --check "
            "is set).\n");
  EXPECT_EQ(quiet.out, plain.out);
  Ran json = run_group({"health", "-J"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(Json::parse(json.out), *report);
  EXPECT_EQ(history_lines(), 0u) << "show mode records nothing";
}

// Feeds hand-written reports straight to the text view, so blocks that an empty backlog would
// never produce can be checked without a graph, a journal or a clock.
TEST_F(HealthVerb, TextViewOfEveryBlock) {
  // The values sit on edges. The rates 0.125 and 0.135 are ties at whole percents, `proposed` is
  // zero beside a nonzero `dropped`, `inferred_tasks` is zero, tier `b` is listed before `a`, and
  // `totals` holds only `pending`.
  const Json r = Json::parse(R"({
    "scope":"all projects",
    "routing":{"total":4,"tier_distribution":{"b":1,"a":3},"inference":2,"warn_fallback_count":0,"inferred_tasks":0},
    "triage_metrics":{"applies":2,"applied_by_category":{"priority_changes":1,"dependencies":0,"duplicates_flagged":0,"deferred":1},"proposed":0,"dropped":3},
    "idea_pile_depth":7,"orphan_feature_rate":0.125,"orphan_feature_nodes":["x"],
    "collisions":[{"severity":"high","between":["a",5],"shared_files":["f","g"],"recommended_action":"sequence"}],
    "acknowledged_resolved":[{"node_id":"n","resolved_via":"m","resolved_via_status":"done"}],
    "project_cwd_mismatch_nodes":["p"],
    "stranded_by_failed_blocker":[{"blocker":"b1","deferred_reason":"auto","dependents":[{"id":"d1","status":"blocked","title":"T"}]}],
    "ownership_defects":[{"id":"o","status":"ready","kind":"stale_claim","holder":"h"}],
    "done_not_merged":[{"id":"z","title":"Z","pr_number":9,"completed_at":"2026-01-01T00:00:00Z","pr_state":"OPEN"}],
    "done_not_merged_unknown":[{},{}],
    "batch_verdict":"build-wave4",
    "evals":{"regression_pass_rate":0.135,"flake_count":2,"age_days":3.9,"stale":true,"regression_alarm":[1],"regressed":[1,2]},
    "totals":{"pending":1}})");
  // Missing totals print as `null` instead of being left out. Ties go to the even digit, so 12.5
  // shows as 12% and 13.5 as 14%, while an age of 3.9 days is cut to 3d. A zero denominator gives
  // `n/a` with its reason, and tier `a` comes before `b`.
  EXPECT_EQ(health_text(r, 30),
            "Backlog health: all projects\n  pending: 1\n  ideas: 7\n  stale (>30d ready): null\n"
            "  failure-prone (>1 attempt, no PR): null\n  collisions (medium+): null\n  acknowledged-resolved: null\n"
            "  project<->cwd mismatches: null\n  orphan features (no mission edge): 12% (1)\n"
            "  stranded by failed blocker: null\n"
            "  evals: regression pass 14%, flakes 2 age 3d STALE ALARM REGRESSED 2\n"
            "\nExecutor routing (4 resolutions):\n  tier distribution: a=3/4, b=1/4\n  inference share: 2/4\n"
            "  warn-fallback: 0/4\n  override-after-inference (mis-route proxy): n/a (no inference-resolved tasks with ids)\n"
            "\nTriage applies (2):\n  applied: priority=1, deps=0, dups=0, deferred=1\n"
            "  validation drop rate: n/a (no proposal entries recorded)\n"
            "  batch-lane verdict: build-wave4 - abandonment waste exceeds savings; consider building batch-lane Wave 4 "
            "(surgical isolation). See `jiv backlog batch metrics`.\n"
            "\nPlans stepping on each other:\n  [high] a <-> 5: 2 shared files; recommend sequence\n"
            "\nAcknowledged collisions now resolved (verify cleanup):\n"
            "  n acknowledged collision with m (done); review whether the conflict resolved cleanly.\n"
            "\nPending nodes with project<->cwd mismatch (producer regression):\n  p\n"
            "\nStranded by a failed blocker (recover via undefer or fix the blocker):\n  b1 deferred (auto) strands:\n"
            "    - d1 [blocked] T\n"
            "\nOwnership defects (age records uncertainty, never an owner-death verdict):\n  o [ready] stale_claim holder=h\n"
            "  liveness is not decided here. For each row: the transcript mtime for the holder session under the harness "
            "projects dir, AND the registry row from `jiv agents list --json`. A claim lockfile confirms a live holder; "
            "its absence confirms nothing.\n"
            "\nClosed over an unmerged PR (last 7d) - the map claims work that has not landed:\n"
            "  z PR #9 is OPEN, closed 2026-01-01T00:00:00Z  Z\n"
            "\ndone=merged unknown (not a violation): 2 node(s)\n");
  // The routing line without a distribution, an inference count, and the other verdict.
  const Json r2 = Json::parse(R"({"routing":{"total":2,"inferred_tasks":2,"overridden_after_inference":1},
    "triage_metrics":{"proposed":4,"dropped":1},"batch_verdict":"disable-batching","orphan_feature_rate":"x",
    "evals":{"never_ran":true,"age_days":5},"ownership_defects":[]})");
  const std::string text = health_text(r2, 30);
  // With no distribution the label still prints, followed by nothing.
  EXPECT_NE(text.find("  tier distribution: \n"), std::string::npos);
  // One override out of two inferred tasks; the first report had zero inferred tasks and so took
  // the `n/a` branch.
  EXPECT_NE(text.find("  override-after-inference (mis-route proxy): 1/2\n"), std::string::npos);
  EXPECT_NE(text.find("  validation drop rate: 1/4\n"), std::string::npos);
  // `never_ran` wins over the `age_days` of 5. A missing flake count shows as `null`, whereas a
  // missing pass rate drops its whole phrase.
  EXPECT_NE(text.find("  evals: flakes null age never\n"), std::string::npos) << text;
  EXPECT_NE(text.find("disable-batching - batching costs more CI"), std::string::npos);
  // The rate is the string "x" here, and a rate that is not a number removes the line.
  EXPECT_EQ(text.find("orphan features"), std::string::npos);
  // An empty list prints no block at all, so the closing advice of the ownership block must be
  // absent too.
  EXPECT_EQ(text.find("liveness"), std::string::npos);
}

// The runs share one history file, so the line counts are cumulative: 3 after the healthy runs, 6
// after the breaches, 7 after the disabled monitor, and still 7 once recording is off.
TEST_F(HealthVerb, CheckModeVerdictsHistoryAndExit) {
  t::EnvScope st("JIV_STATE_DIR", (t::tree() / "state").string());
  // Healthy: the one-line verdict, or nothing with --quiet, and a history line each time.
  Ran ok = run_group({"health", "--check"});
  EXPECT_EQ(ok.code, 0);
  // `rfind` with position 0 is a prefix test; the rest of the verdict line is left open.
  EXPECT_EQ(ok.out.rfind("Backlog health: OK (no thresholds breached) - ", 0), 0u) << ok.out;
  // When healthy, `--quiet` wins over `--json`: not even a JSON document is printed. The run is
  // still recorded, as the count of 3 below shows.
  Ran quiet = run_group({"health", "--check", "--quiet", "--json"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  Ran json = run_group({"health", "--check", "-J"});
  const Json healthy = Json::parse(json.out);
  // A healthy document has no `breaches` member, not an empty one.
  EXPECT_EQ(keys_of(healthy), (std::vector<std::string>{"status", "report"}));
  EXPECT_EQ(healthy["status"], "healthy");
  EXPECT_EQ(history_lines(), 3u);

  // One idea over a threshold of zero breaches.
  seed({Json::parse(R"({"id":"ab-00000001","title":"Idea","status":"idea"})")});
  // One idea against a limit of 0 is a breach. With `log_only` as the sole surface, the alert goes
  // to the log file.
  settings("health_monitor:\n  thresholds:\n    idea_pile_depth: 0\n  notifications:\n    surfaces: [log_only]\n");
  Ran breach = run_group({"health", "--check"});
  // Exit code 4 marks a breach, apart from the 2 used when the verb itself fails.
  EXPECT_EQ(breach.code, 4);
  EXPECT_EQ(breach.out, "Backlog health: BREACH\n  [ALERT] idea_pile_depth: actual=1.0, threshold=0.0\n");
  EXPECT_TRUE(fs::exists(t::tree() / "state" / "logs" / "health-alerts.log"));
  Ran bj = run_group({"health", "--check", "--json"});
  const Json b = Json::parse(bj.out);
  EXPECT_EQ(bj.code, 4);
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"status", "report", "breaches"}));
  EXPECT_EQ(b["breaches"][0]["key"], "idea_pile_depth");
  // --quiet still notifies: the terminal surface speaks on stderr.
  settings("health_monitor:\n  thresholds:\n    idea_pile_depth: 0\n");
  // With no surfaces configured, the breach is announced on stderr. `--quiet` keeps stdout empty
  // but hides neither that notice nor the exit code.
  Ran bq = run_group({"health", "--check", "--quiet"});
  EXPECT_EQ(bq.code, 4);
  EXPECT_EQ(bq.out, "");
  EXPECT_EQ(bq.err.rfind("Backlog health breach in ", 0), 0u) << bq.err;
  EXPECT_EQ(history_lines(), 6u);

  // A disabled monitor is healthy and still recorded; a disabled history is not.
  settings("health_monitor:\n  enabled: false\n  thresholds:\n    idea_pile_depth: 0\n");
  // The limit is still exceeded, yet the disabled monitor does not judge it, so the verdict is OK.
  Ran off = run_group({"health", "--check"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out.rfind("Backlog health: OK", 0), 0u);
  EXPECT_EQ(history_lines(), 7u);
  settings("health_monitor:\n  history:\n    enabled: false\n");
  EXPECT_EQ(run_group({"health", "--check"}).code, 0);
  // The run above succeeded without adding a line.
  EXPECT_EQ(history_lines(), 7u);
}

// A retention setting that is not a whole, non-negative number falls back to 90 days instead of
// failing the check.
TEST_F(HealthVerb, RetentionFromTheConfiguration) {
  t::EnvScope st("JIV_STATE_DIR", (t::tree() / "state").string());
  // The clock stands at 2026-01-10T00:00:00Z, which puts the 90-day cut-off at 2025-10-12. The old
  // record from 2025-09-01 is 131 days old.
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(1'768'003'200)));
  const std::string old = R"({"timestamp":"2025-09-01T00:00:00Z","scope":"s","report":{},"breaches":[]})";
  // A fraction, a negative number and a string, each of which must behave like the default.
  for (const char* retain : {"2.5", "-1", "\"x\""}) {
    // Restored on every pass, because the run before it has already pruned the old record.
    t::write_file(history(), old + "\n");
    settings(std::string("health_monitor:\n  history:\n    retain_days: ") + retain + "\n");
    EXPECT_EQ(run_group({"health", "--check", "--quiet"}).code, 0);
    EXPECT_EQ(history_lines(), 1u) << retain << ": 90 days prune the September record";
  }
  t::write_file(history(), old + "\n");
  settings("health_monitor:\n  history:\n    retain_days: 200\n");
  run_group({"health", "--check", "--quiet"});
  // 131 days lie within 200, so the old record stays beside the new one.
  EXPECT_EQ(history_lines(), 2u);
}

TEST_F(HealthVerb, TrendOverTheHistory) {
  t::EnvScope st("JIV_STATE_DIR", (t::tree() / "state").string());
  // The clock is fixed at 2026-01-10T00:00:00Z, so the default window of 7 days opens on
  // 2026-01-03 and takes in all three records written below.
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(1'768'003'200)));
  // A missing history is an ordinary state for this verb: it says so and exits 0.
  Ran none = run_group({"trend"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "Backlog trend (last 7 days): no history yet.\n");
  // Builds a record with only the two members the trend reads; `scope` and `breaches` are not
  // needed.
  auto rec = [](const char* stamp, const char* report) {
    return std::string(R"({"timestamp":")") + stamp + R"(","report":)" + report + "}\n";
  };
  // The middle record is marked incomplete. It counts among the 3 entries, but its depth of 9 must
  // not appear in the summary.
  t::write_file(history(), rec("2026-01-05T00:00:00Z", R"({"idea_pile_depth":3,"collisions":[1,2],"failure_prone_nodes":2})") +
                               rec("2026-01-08T00:00:00Z", R"({"idea_pile_depth":9,"complete":false})") +
                               rec("2026-01-09T00:00:00Z", R"({"idea_pile_depth":4,"collisions":[],"failure_prone_nodes":3,"project_cwd_mismatch":5})"));
  Ran text = run_group({"trend", "--verbose"});
  // First and latest come from the 5th and the 9th. The depth goes from 3 to 4, and 1/3 rounds to
  // 33.3%. Collisions are lists counted by length, 2 to 0. A metric absent from a report counts as
  // 0, and a start of 0 has no percentage.
  EXPECT_EQ(text.out,
            "Backlog trend (last 7 days, 3 entries):\n  idea_pile_depth: 3 -> 4 (+1, +33.3%)\n"
            "  stale_ready_nodes: 0 -> 0 (+0, n/a)\n  failure_prone_nodes: 2 -> 3 (+1, +50%)\n"
            "  collisions: 2 -> 0 (-2, -100%)\n  project_cwd_mismatch: 0 -> 5 (+5, n/a)\n");
  for (const auto& words : {std::vector<std::string>{"trend", "--days", "30", "--json"},
                            {"trend", "-J", "--days", "30"}}) {
    const Json j = Json::parse(run_group(words).out);
    EXPECT_EQ(j["days"], 30);
    EXPECT_EQ(j["entries"], 3);
    // The JSON keeps the percentage as a floating value, while the text view above shows it as
    // +50%.
    EXPECT_EQ(j["summary"]["failure_prone_nodes"]["percent_change"].dump(), "50.0");
  }
  // Minus one day moves the cut-off to tomorrow, 2026-01-11, so no record qualifies and the
  // summary is an empty object.
  const Json back = Json::parse(run_group({"trend", "--days", "-1", "--json"}).out);
  EXPECT_EQ(back.dump(), R"({"days":-1,"entries":0,"summary":{}})");
  // A value that is not a number leaves the window at 7 days.
  EXPECT_EQ(run_group({"trend", "--days", "abc"}).out.rfind("Backlog trend (last 7 days, 3 entries):", 0), 0u);
  Ran eaten = run_group({"trend", "--days", "--json"});
  EXPECT_EQ(eaten.out.rfind("Backlog trend (last 7 days", 0), 0u) << "--json was the value";
  // With only an incomplete record the entry is counted but nothing can be compared, so the
  // heading stands alone.
  t::write_file(history(), rec("2026-01-09T00:00:00Z", R"({"complete":false})"));
  EXPECT_EQ(run_group({"trend"}).out, "Backlog trend (last 7 days, 1 entries):\n");
}

TEST_F(HealthVerb, TrendWithoutAHistoryPath) {
  // The fixture has already cleared JIV_HEALTH_HISTORY. With these two gone as well, no state root
  // can be found, which is an error and not an empty history.
  t::EnvScope none({{"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
  Ran r = run_group({"trend"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "jiv triage: no history path\n");
}

// The group's entry serves both verbs here even where a front end is named,
// and every other verb still reaches the triage desk.
TEST_F(HealthVerb, TheGroupServesHealthAndTrendNatively) {
  // Names a front end that does not exist, so a verb that tried to hand over to it could not
  // succeed.
  t::EnvScope py("JIV_PY", (t::tree() / "missing" / "jiv-py").string());
  EXPECT_EQ(run_group({"health", "--json"}).code, 0);
  EXPECT_EQ(run_group({"trend", "--json"}).code, 0);
  // An unknown verb gets the triage desk's usage text and exit code 2.
  Ran usage = run_group({"nothing"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("usage: jiv backlog triage"), std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog::triage_health
