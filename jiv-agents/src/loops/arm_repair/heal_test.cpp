/*
 * Tests the self-heal pass and the real repair runner. The first three tests drive heal through
 * the Heal fixture, whose runner records verbs instead of acting and whose store file carries the
 * once-only tokens from call to call, so the order of calls inside a test matters. The last two
 * call run_repair itself, with scripted launchctl results for the refresh and fake programs for
 * the repairs that start children.
 */
#include "loops/arm_repair/heal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "feed/operator_notice/notice_store.h"
#include "loops/arm_repair/testing/dead_flight.h"

namespace jiv::arm_repair {
// Its own namespace: the area's tests are compiled together.
namespace self_heal_test {
namespace {

namespace fs = std::filesystem;
namespace rt = arm_repair::testing;
namespace t = jiv::testing;
using tick_ledger::ArmStatus;

// Fields left at their defaults matter here: with no scheduler, age or retries set, an arm can
// trigger a repair by its cause alone, as stale_build does.
ArmStatus arm(const std::string& name, std::optional<std::string> cause = std::nullopt) {
  ArmStatus s;
  s.arm = name;
  s.cause = std::move(cause);
  return s;
}

// Calls heal with a threshold of 1800 s and keeps the store path, so repeated calls on one object
// see the tokens of earlier ones. The runner appends to ran and answers with ok, which a test
// flips to act out a failing repair.
struct Heal {
  fs::path store = t::tree() / "notify-signals.json";
  std::vector<std::string> ran;
  bool ok = true;
  std::string operator()(const std::vector<ArmStatus>& statuses, const std::vector<stuck_work::Finding>& findings = {},
                         bool enabled = true, std::uint64_t now = 100'000) {
    return heal(statuses, findings, enabled, store, now, 1800, [&](const std::string& verb) {
      ran.push_back(verb);
      return ok;
    });
  }
};

// Leaving repo out gives a finding that release_dead_holder refuses. The id is filled for
// completeness; heal does not read it.
stuck_work::Finding dead(const std::string& key, const std::string& holder, const std::optional<fs::path>& repo) {
  stuck_work::Finding f;
  f.id = "holder:" + key + "@0";
  f.kind = "dead_holder";
  f.key = key;
  f.holder = holder;
  if (repo) f.repo_root = repo->string();
  return f;
}

// Reads the claim back from the store, so the tests check the real effect and not just the note.
bool held(const fs::path& repo, const std::string& key) {
  return claims::status(key, std::optional<fs::path>(repo)).second.has_value();
}

// Only a claim whose stored holder is the finding's and whose recorded pid is
// gone is released; self-heal switched off releases nothing; a pause stops
// everything after the release.
TEST(SelfHeal, DeadHoldersAndThePause) {
  const fs::path repo = t::tree() / "repo";
  t::EnvScope root("JIV_CLAIMS_ROOT", repo.string());
  const std::string holder = rt::seed_dead_flight(repo, "flight:a", 900);
  Heal h;
  EXPECT_EQ(h({arm("x", "stale_build")}, {dead("flight:a", holder, repo)}, false), "heal=off");
  EXPECT_TRUE(held(repo, "flight:a"));
  EXPECT_TRUE(h.ran.empty());

  // The first finding names the wrong holder and the second has no root. Both count as skipped,
  // and the claim survives.
  EXPECT_EQ(h({arm("merge_close")}, {dead("flight:a", "someone-else", repo), dead("flight:a", holder, std::nullopt)}),
            "heal=skipped:2");
  EXPECT_TRUE(held(repo, "flight:a"));

  // One paused arm among three is enough. Without it, the stale_build arm would have asked for an
  // install, which the empty ran list below rules out.
  std::vector<ArmStatus> statuses = {arm("sweep"), arm("merge_close", "loops_paused"), arm("b", "stale_build")};
  EXPECT_EQ(h(statuses, {dead("flight:a", holder, repo)}), "heal=paused");
  EXPECT_FALSE(held(repo, "flight:a")) << "released before the pause stopped the rest";
  EXPECT_TRUE(h.ran.empty());

  const std::string other = rt::seed_dead_flight(repo, "flight:b", 900);
  // No claim was seeded under flight:gone, so that finding has no record to release and is counted
  // as skipped beside the one real release.
  EXPECT_EQ(h({arm("sweep")}, {dead("flight:b", other, repo), dead("flight:gone", other, repo)}),
            "heal=dead_holder:1,skipped:1");
  EXPECT_EQ(h({arm("sweep")}), "heal=0");
}

TEST(SelfHeal, EachRepairOncePerSituation) {
  Heal h;
  // Two stale builds: one install per six-hour bucket.
  std::vector<ArmStatus> stale = {arm("a", "stale_build"), arm("b", "stale_build")};
  // The times sit on the edges of the bucket: 21600 * 5 opens bucket 5, one second before 21600 *
  // 6 is still bucket 5, and 21600 * 6 opens bucket 6.
  EXPECT_EQ(h(stale, {}, true, 21600 * 5), "heal=install:spawned");
  EXPECT_EQ(h(stale, {}, true, 21600 * 6 - 1), "heal=0");
  h.ok = false;
  EXPECT_EQ(h(stale, {}, true, 21600 * 6), "heal=install:failed");
  // Two entries for three calls: the middle one was stopped by its token before the runner was
  // reached.
  EXPECT_EQ(h.ran, (std::vector<std::string>{"install", "install"}));

  // The PR watcher: candidates past the threshold, keyed by their last tick.
  h.ran.clear();
  h.ok = false;
  ArmStatus watcher = arm("pr_watcher", "scheduler_down");
  watcher.scheduler = "launchd:local.jiv.pr-watcher";
  // Exactly the threshold, which counts; the 1799 of the next arm is one second short.
  watcher.age_s = 1800;
  ArmStatus young = watcher;
  young.arm = "pr_sync";
  young.age_s = 1799;
  // The other two arms each miss one condition: this one has a different scheduler, the next a
  // cause that is not among the repairable ones.
  ArmStatus elsewhere = watcher;
  elsewhere.arm = "other";
  elsewhere.scheduler = "daemon";
  ArmStatus settled = watcher;
  settled.arm = "fine";
  settled.cause = "ok";
  EXPECT_EQ(h({watcher, young, elsewhere, settled}), "heal=refresh:failed");
  // The token is stored although the refresh failed, and an arm without a last tick is written as
  // "never".
  EXPECT_EQ(operator_notice::stored_token(h.store, "self_heal:refresh"), "pr_watcher@never");
  EXPECT_EQ(h({watcher, young}), "heal=0") << "the same candidates are not tried again";
  // Crossing the threshold adds pr_sync to the candidates. That changes the token, so the refresh
  // is allowed again.
  young.age_s = 4000;
  young.last_ts = "2025-01-01T00:00:00Z";
  h.ok = true;
  EXPECT_EQ(h({watcher, young}), "heal=refresh:ok");
  // pr_sync comes first because candidates are sorted, although pr_watcher was passed first.
  EXPECT_EQ(operator_notice::stored_token(h.store, "self_heal:refresh"), "pr_sync@2025-01-01T00:00:00Z,pr_watcher@never");
  EXPECT_EQ(h.ran, (std::vector<std::string>{"refresh", "refresh"}));
}

TEST(SelfHeal, RetriesAdvanceInByteOrderOfTheirStampsAndStandDownsAreCounted) {
  Heal h;
  ArmStatus a = arm("advance_a"), b = arm("advance_b");
  // Stamps are out of order within one arm and interleaved across the two, so the expected order
  // can only come from sorting the merged list.
  a.retries = {{"proj-z", "2025-01-03T00:00:00Z"}, {"-", "2025-01-01T00:00:00Z"}};
  b.retries = {{"proj-y", "2025-01-02T00:00:00Z"}};
  ArmStatus starved = arm("starved");
  starved.starved = true;
  ArmStatus off = arm("off");
  off.arm_key = "loops.merge_close.enabled";
  off.arm_value = "false";
  ArmStatus on = arm("on");
  on.arm_key = "loops.x.enabled";
  on.arm_value = "true";
  h.ok = true;
  // The starved arm and the one set to "false" make up the two stand-downs; the arm set to "true"
  // does not count.
  EXPECT_EQ(h({a, b, starved, off, on}),
            "heal=stand_down:2,advance:-:spawned,advance:proj-y:spawned,advance:proj-z:spawned");
  EXPECT_EQ(h.ran, (std::vector<std::string>{"advance:-", "advance:proj-y", "advance:proj-z"}));
  EXPECT_EQ(h({a, b}), "heal=0") << "once per retry";
  // Only proj-z gets a new stamp. The tokens of the other two projects still match, so they stay
  // quiet.
  a.retries[0].ts = "2025-01-04T00:00:00Z";
  h.ok = false;
  EXPECT_EQ(h({a, b}), "heal=advance:proj-z:failed");
}

// Returns what has arrived once `want` lines are there or the tries run out, so the caller must
// check the size.
std::vector<nlohmann::json> calls_of(const fs::path& log, std::size_t want) {
  // The children run detached; their log lines are awaited a bounded number of times.
  std::vector<nlohmann::json> out;
  // At most 400 tries of 25 ms, about ten seconds. Every try reads the whole log again, hence the
  // clear.
  for (int i = 0; i < 400 && out.size() < want; ++i) {
    out.clear();
    std::ifstream in(log);
    // A line that does not yet end in a brace is left for a later try, because parsing half a
    // record would throw.
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line.back() == '}') out.push_back(nlohmann::json::parse(line));
    if (out.size() < want) ::usleep(25'000);
  }
  return out;
}

// The refresh runs the PR watcher's own refresh in this process, from the
// process's directory: its exit status is the answer. launchctl's results are
// scripted, so no launchd is asked.
TEST(SelfHeal, TheRefreshAnswersWithTheWatchersRefreshStatus) {
  const fs::path repo = t::tree() / "repo";
  const fs::path agents = t::tree() / "LA";
  fs::create_directories(repo);
  std::error_code ec;
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  const fs::path was = fs::current_path(ec);
  fs::current_path(repo);
  struct Case {
    const char* what;
    const char* config;     // the repository's configuration, or none
    const char* launchctl;  // scripted launchctl results: [exit, timed out] per call
    bool ok;
    bool plist;
  } cases[] = {
      {"a disabled watcher has nothing to refresh", nullptr, "[[1,true]]", true, false},
      {"a changed plist is bounced", "[pr_watch]\nenabled = true\n", "[[0,false],[0,false],[0,false]]", true, true},
      {"a bounce whose bootout hangs fails", "[pr_watch]\nenabled = true\ninterval_seconds = 900\n", "[[0,true]]", false,
       true},
  };
  for (const auto& c : cases) {
    // Each case starts without configuration or plist; a plist left by the case before would
    // satisfy the exists check.
    fs::remove_all(repo / ".jiv");
    fs::remove_all(agents);
    if (c.config) t::write_file(repo / ".jiv/config.toml", c.config);
    t::EnvScope env({{"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", agents.string()},
                     {"JIV_TEST_PR_WATCH_TICK_PID", "0"},
                     {"JIV_TEST_PR_WATCH_LAUNCHCTL", c.launchctl},
                     {"PATH", "/nonexistent"}});
    // The root passed in was never created. The refresh still works because it ignores that
    // argument.
    EXPECT_EQ(run_repair("refresh", t::tree() / "elsewhere"), c.ok) << c.what;
    EXPECT_EQ(fs::exists(agents / "local.jiv.pr-watcher.plist"), c.plist) << c.what;
  }
  fs::current_path(was, ec);
}

TEST(SelfHeal, TheRepairsThatStartChildren) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo / "sub");
  // Install and advance resolve the repository root before starting anything, so a real repository
  // is needed.
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  const fs::path fake = t::tree() / "fake";
  t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv").string()},
                   {"JIV_PY", t::fake_bin("jiv-py").string()},
                   {"JIV_FAKE_DIR", fake.string()}});
  EXPECT_FALSE(run_repair("advance:-x", repo)) << "a project that reads as an option";
  EXPECT_FALSE(run_repair("advance:p", t::tree() / "no-repo"));
  EXPECT_FALSE(run_repair("unknown", repo));
  // Started from a subdirectory, yet the child must run in the repository root, which the cwd
  // check below confirms.
  EXPECT_TRUE(run_repair("install", repo / "sub"));
  // The project "-" and the empty one must give the same command line, without --project.
  EXPECT_TRUE(run_repair("advance:-", repo));
  EXPECT_TRUE(run_repair("advance:", repo));
  EXPECT_TRUE(run_repair("advance:proj a", repo));
  auto calls = calls_of(fake / "calls.jsonl", 4);
  ASSERT_EQ(calls.size(), 4u);
  // The children run at the same time, so their log order is not fixed. A multiset ignores the
  // order but still counts the two identical calls separately.
  std::multiset<std::string> seen;
  for (const auto& c : calls) {
    // Both sides are made canonical so that a symlink in the temporary path does not make equal
    // directories differ.
    EXPECT_EQ(fs::canonical(c["cwd"].get<std::string>()), fs::canonical(repo)) << c.dump();
    seen.insert(c["program"].get<std::string>() + " " + c["argv"].dump());
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{
                      R"(jiv ["doctor","update"])",
                      R"(jiv-py ["backlog","advance","--source","ac","--json"])",
                      R"(jiv-py ["backlog","advance","--source","ac","--json"])",
                      R"(jiv-py ["backlog","advance","--project","proj a","--source","ac","--json"])"}));
}

}  // namespace
}  // namespace self_heal_test
}  // namespace jiv::arm_repair
