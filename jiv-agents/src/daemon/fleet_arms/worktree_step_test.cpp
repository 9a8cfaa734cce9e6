/*
 * Exercises the worktree step by pointing JIV_BIN at a shell script that plays the clean-up
 * command. A test scripts each repository through its summary.report and summary.apply files, then
 * reads the script's log to see which runs took place and the events journal to see what was
 * recorded. Some tests call probe and execute directly with their own cache, while others go
 * through sweep_repos or the whole step. Paths that are written to lie under the test tree.
 */
#include "daemon/fleet_arms/worktree_step.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "journal/event_store/journal_text.h"

namespace jiv::daemon::fleet_arms {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A stand-in jiv that logs each call (working directory, home, arguments) and
// prints the summary scripted for its repository and mode.
struct StandIn {
  // Declared before `env`, whose initializer reads it; members are initialized in declaration
  // order.
  fs::path bin = t::tree() / "bin/jiv";
  fs::path log = t::tree() / "jiv.log";
  t::EnvScope env{"JIV_BIN", bin.string()};
  StandIn() {
    // Each call is logged before anything is printed. The script exits 0 even when the summary
    // file is missing, so an unscripted repository looks like a successful run with empty output.
    t::write_file(bin, "#!/bin/sh\necho \"$(pwd) $JIV_AGENTS_HOME $*\" >> '" + log.string() +
                           "'\nmode=report; for a in \"$@\"; do [ \"$a\" = --apply ] && mode=apply; done\n"
                           "f=\"$(pwd)/summary.$mode\"\n[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(bin, fs::perms::owner_all);
  }
  // Gives one entry per logged line, in call order. A final newline adds no empty entry, because
  // the loop ends once `start` reaches the size.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = t::read_file(log);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // Without a newline `nl` is npos and the length is huge; substr clamps it to the end of the
      // text, so an unfinished last line is kept.
      out.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
};

// Returns only the `data` part of the matching rows, in journal order.
std::vector<Json> events(const fs::path& journal, const std::string& type) {
  std::vector<Json> out;
  std::string text = event_store::journal_text(journal, {type});
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The type is compared again on the parsed row, so a line that does not parse or has another
    // type is skipped.
    if (auto row = json_text::parse(text.substr(start, nl - start)); row && (*row)["type"] == type)
      out.push_back((*row)["data"]);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(WorktreeStep, ModeChoiceRunsReportOnlyOnce) {
  StandIn jiv;
  fs::path home = t::tree() / "agents";
  fs::path quiet = t::tree() / "quiet", busy = t::tree() / "busy";
  t::write_file(quiet / "summary.report", "Summary: 0 would archive, 3 kept (clean), 0 dirty\n");
  // The extra first line checks that the summary is found after other output.
  t::write_file(busy / "summary.report", "progress\nSummary: 2 would archive, 1 kept (clean), 0 dirty\n");
  t::write_file(busy / "summary.apply", "Summary: 2 archived, 1 kept (clean), 0 dirty\n");
  fs::create_directories(home);
  daemon::Emitter emitter{home / "events.jsonl", "daemon"};
  // Both repositories count, because each ends with a readable summary whatever its mode.
  EXPECT_EQ(sweep_repos(home, emitter, 1'000'000, {busy.string(), quiet.string()}), 2u);
  const std::string tail = home.string() + " agents workspace worktree cleanup --merged";
  // The busy root runs twice, a dry run that finds 2 and then the apply run. The quiet root runs
  // once, its dry run being reused as the report.
  EXPECT_EQ(jiv.calls(), (std::vector<std::string>{busy.string() + " " + tail, busy.string() + " " + tail + " --apply",
                                                   quiet.string() + " " + tail}));
  auto got = events(home / "events.jsonl", "worktree_sweep");
  ASSERT_EQ(got.size(), 2u);
  // Both of the busy root's summaries carry the numbers 2, 1 and 0, so this row proves the mode
  // but not which run was counted.
  EXPECT_EQ(got[0].dump(), R"({"repo":")" + busy.string() + R"(","eligible":2,"kept":1,"dirty":0,"mode":"apply-orders"})");
  EXPECT_EQ(got[1].dump(), R"({"repo":")" + quiet.string() + R"(","eligible":0,"kept":3,"dirty":0,"mode":"report-only"})");
}

TEST(WorktreeStep, CommandThatCannotStartIsUnreadableOrders) {
  t::EnvScope env("JIV_BIN", (t::tree() / "no-such-jiv").string());
  fs::path home = t::tree() / "agents";
  fs::create_directories(home);
  // The working directory exists, so the missing binary is the only reason the start can fail.
  fs::create_directories(t::tree() / "repo");
  daemon::Emitter emitter{home / "events.jsonl", "daemon"};
  // The failed root is left out of the count, yet it still gets a journal row, checked below.
  EXPECT_EQ(sweep_repos(home, emitter, 1'000'000, {(t::tree() / "repo").string()}), 0u);
  auto got = events(home / "events.jsonl", "worktree_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"], "unreadable-orders");
  // No process ran, so there is no exit code, and no mode was ever decided.
  EXPECT_TRUE(got[0]["exit_code"].is_null());
  EXPECT_FALSE(got[0].contains("mode"));
}

// The probe and the executor share the run's cache: a root answered report
// only is never run twice, one answered apply is run again with "--apply", and
// a command that cannot start answers skip with the start error's text.
TEST(WorktreeStep, TheProbeAndExecutorShareTheDryRunCache) {
  StandIn jiv;
  fs::path home = t::tree() / "agents";
  fs::path quiet = t::tree() / "quiet", busy = t::tree() / "busy";
  t::write_file(quiet / "summary.report", "Summary: 0 would archive, 3 kept (clean), 0 dirty\n");
  t::write_file(busy / "summary.report", "Summary: 1 would archive, 0 kept (clean), 0 dirty\n");
  t::write_file(busy / "summary.apply", "Summary: 1 archived, 0 kept (clean), 0 dirty\n");
  // Held by the test rather than by sweep_repos, so the number of calls can be checked between
  // single steps.
  DryRunCache cache;
  auto q = probe(home, quiet.string(), cache);
  ASSERT_TRUE(std::holds_alternative<bool>(q));
  EXPECT_FALSE(std::get<bool>(q));
  auto b = probe(home, busy.string(), cache);
  ASSERT_TRUE(std::holds_alternative<bool>(b));
  EXPECT_TRUE(std::get<bool>(b));
  // One dry run for each root; both outputs are now in the cache.
  EXPECT_EQ(jiv.calls().size(), 2u);
  auto report = execute(home, quiet.string(), false, cache);
  EXPECT_EQ(report.stdout_text, "Summary: 0 would archive, 3 kept (clean), 0 dirty\n");
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_EQ(jiv.calls().size(), 2u) << "the cached dry run served the report-only run";
  auto again = execute(home, quiet.string(), false, cache);
  EXPECT_EQ(jiv.calls().size(), 3u) << "a cache entry serves once; the next report-only run runs the command";
  EXPECT_EQ(again.stdout_text, report.stdout_text);
  // The busy root's dry run is still cached, but apply mode bypasses the cache and makes the
  // fourth call.
  auto applied = execute(home, busy.string(), true, cache);
  EXPECT_EQ(applied.stdout_text, "Summary: 1 archived, 0 kept (clean), 0 dirty\n");
  // Must stop the test on failure, since the next line indexes the fourth call.
  ASSERT_EQ(jiv.calls().size(), 4u);
  EXPECT_NE(jiv.calls()[3].find("--apply"), std::string::npos);

  t::EnvScope gone("JIV_BIN", (t::tree() / "no-such-jiv").string());
  auto skip = probe(home, quiet.string(), cache);
  ASSERT_TRUE(std::holds_alternative<worktree_sweep::SweepDecisionError>(skip));
  EXPECT_NE(std::get<worktree_sweep::SweepDecisionError>(skip).message.find("no-such-jiv"), std::string::npos)
      << std::get<worktree_sweep::SweepDecisionError>(skip).message;
  // execute has no error result of its own, so a failed start shows only as a missing exit code,
  // empty stdout and the error text in stderr_text.
  auto failed = execute(home, quiet.string(), true, cache);
  EXPECT_FALSE(failed.exit_code.has_value());
  EXPECT_TRUE(failed.stdout_text.empty());
  EXPECT_FALSE(failed.stderr_text.empty());
}

TEST(WorktreeStep, TheCleanupCommandIsTheMergedDryRunInTheRepository) {
  // The command is only built here and never started, so none of these paths has to exist.
  t::EnvScope env("JIV_BIN", "/opt/jiv/bin/jiv");
  auto cmd = cleanup_command("/h/agents", "/r/repo");
  EXPECT_EQ(cmd.program, "/opt/jiv/bin/jiv");
  // The list is compared whole, which also proves that "--apply" is absent until a caller adds it.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"agents", "workspace", "worktree", "cleanup", "--merged"}));
  EXPECT_EQ(cmd.cwd, fs::path("/r/repo"));
  EXPECT_EQ(cmd.env.at("JIV_AGENTS_HOME"), "/h/agents");
}

TEST(WorktreeStep, JobSweepsThenRunsTheDailyReclaim) {
  StandIn jiv;
  // The home sits one level down because the reclaim writes its record beside it, in root/reclaim;
  // the extra level keeps that inside the test tree.
  fs::path home = t::tree() / "root/agents";
  fs::create_directories(home);
  fs::create_directories(t::tree() / "tmp");
  t::EnvScope env({{"JIV_AGENTS_HOME", home.string()},
                   {"JIV_RECLAIM_TEMP_ROOT", (t::tree() / "tmp").string()},
                   {"JIV_RECLAIM_STATE_ROOT", std::nullopt},
                   {"PATH", "/usr/bin:/bin"}});
  daemon::Ctx ctx{std::nullopt, paths::AgentsHome::at(home), daemon::Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}};
  run_worktree_step(ctx);
  // No registry: no repository, but the stamp restarts the period and the reclaim ran.
  EXPECT_FALSE(t::read_file(home / "worktree-sweep.stamp").empty());
  EXPECT_TRUE(fs::exists(t::tree() / "root/reclaim/last-run.json"));
  EXPECT_EQ(events(home / "events.jsonl", "reclaim_sweep").size(), 1u);
  // The second run finds the reclaim record of the first, so the event count must stay at 1.
  run_worktree_step(ctx);
  EXPECT_EQ(events(home / "events.jsonl", "reclaim_sweep").size(), 1u) << "a day has not passed";
  EXPECT_TRUE(jiv.calls().empty());
}

TEST(WorktreeStep, AMergeCleanupRequestsMainCheckoutJoinsTheSweepAndNothingElseItNames) {
  StandIn jiv;
  fs::path home = t::tree() / "root/agents";
  // Canonical paths, because the expected strings are compared with what the step and the script's
  // `pwd` report; a symlink in the temporary path would make them differ.
  const fs::path repo = fs::canonical(t::tree()) / "repo", plain = fs::canonical(t::tree()) / "plain";
  fs::create_directories(home);
  fs::create_directories(plain);
  fs::create_directories(t::tree() / "tmp");
  // Makes `repo` a real main checkout, while `plain` stays an ordinary directory. That difference
  // decides which requests yield a root.
  auto git = t::run({"/usr/bin/git", "init", "-q", "-b", "main", repo.string()});
  ASSERT_EQ(git.exit_code, 0) << git.err;
  std::string journal;
  // Two requests name the repository and one names the plain directory. The rows carry no time,
  // which makes them count as very old further down.
  for (const auto& [id, dir] : std::vector<std::pair<std::string, fs::path>>{{"r1", repo}, {"r2", plain}, {"r3", repo}})
    journal += Json{{"type", "merge_cleanup_requested"},
                    {"data", {{"request_id", id}, {"repo", dir.string()}, {"pr", 4}}}}.dump() + "\n";
  t::write_file(home / "events.jsonl", journal);
  // r1 and r3 collapse into one root, and r2 yields none.
  EXPECT_EQ(sweep_roots(home), std::vector<std::string>{repo.string()});
  t::EnvScope env({{"JIV_AGENTS_HOME", home.string()},
                   {"JIV_RECLAIM_TEMP_ROOT", (t::tree() / "tmp").string()},
                   {"JIV_RECLAIM_STATE_ROOT", std::nullopt},
                   {"PATH", "/usr/bin:/bin"}});
  daemon::Ctx ctx{std::nullopt, paths::AgentsHome::at(home), daemon::Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}};
  run_worktree_step(ctx);
  const auto calls = jiv.calls();
  ASSERT_FALSE(calls.empty());
  // The trailing space ends the logged directory, so a longer path that merely begins with the
  // repository's would not match.
  for (const auto& c : calls) EXPECT_EQ(c.substr(0, repo.string().size() + 1), repo.string() + " ") << c;
  // A requested clean-up sweeps its root for real, with no dry run first.
  EXPECT_EQ(calls, std::vector<std::string>{repo.string() + " " + home.string() +
                                            " agents workspace worktree cleanup --merged --apply"});
  // Then the merge reap pass works the requests of the sweep's roots: those of
  // the repository, stamped at the epoch, are long expired; the plain
  // directory's is not among the roots and stays pending.
  std::vector<std::string> expired;
  // Read only after the step has run, since the same journal file holds the requests and receives
  // the events they lead to.
  for (const auto& e : events(home / "events.jsonl", "merge_cleanup_expired")) expired.push_back(e["request_id"]);
  EXPECT_EQ(expired, (std::vector<std::string>{"r1", "r3"}));
  const auto ticks = events(home / "events.jsonl", "control_plane_tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["arm"], "reap");
  // The 2 stands for r1 and r3; r2 is not counted because its directory is not a sweep root.
  EXPECT_EQ(ticks[0]["detail"], "requests=2 held=0");
}

}  // namespace
}  // namespace jiv::daemon::fleet_arms
