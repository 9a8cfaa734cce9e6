/*
 * Tests the housekeeping job with a shell script in place of `jiv` and a real journal file.
 * `StandIn` logs how it was called and prints the summary file a test has put in the repository,
 * so tests can check both the commands run and the events journaled. One test covers the choice of
 * mode, one a program that cannot start, and one the whole job run twice.
 */
#include "daemon/housekeeping/housekeeping.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "journal/event_store/journal_text.h"

namespace jiv::housekeeping {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A stand-in jiv that logs each call (working directory, home, arguments) and
// prints the summary scripted for its repository and mode.
struct StandIn {
  // The order of the members matters: `env` is built from `bin`, so `bin` must come first.
  fs::path bin = t::tree() / "bin/jiv";
  fs::path log = t::tree() / "jiv.log";
  t::EnvScope env{"JIV_BIN", bin.string()};
  StandIn() {
    // The script logs its directory, home and arguments on one line. It then prints
    // `summary.apply` if one argument is `--apply`, else `summary.report`, from the directory it
    // runs in. It exits 0 even when there is no such file.
    t::write_file(bin, "#!/bin/sh\necho \"$(pwd) $JIV_AGENTS_HOME $*\" >> '" + log.string() +
                           "'\nmode=report; for a in \"$@\"; do [ \"$a\" = --apply ] && mode=apply; done\n"
                           "f=\"$(pwd)/summary.$mode\"\n[ -f \"$f\" ] && cat \"$f\"\nexit 0\n");
    // The script must be executable to be started as a program.
    fs::permissions(bin, fs::perms::owner_all);
  }
  // The loop stops at the end of the text, so the newline after the last call adds no empty entry.
  // A missing newline is harmless, as `substr` cuts an overlong length at the end.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = t::read_file(log);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
};

// Returns just the `data` part of the rows of one type, in journal order. The type is checked
// again on each parsed row.
std::vector<Json> events(const fs::path& journal, const std::string& type) {
  std::vector<Json> out;
  std::string text = event_store::journal_text(journal, {type});
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (auto row = json_text::parse(text.substr(start, nl - start)); row && (*row)["type"] == type)
      out.push_back((*row)["data"]);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// `busy` reports 2 eligible worktrees and so is called twice, first to report and then with
// `--apply`. `quiet` reports 0 and is called once, its first output serving as the result.
TEST(Housekeeping, ModeChoiceRunsReportOnlyOnce) {
  StandIn jiv;
  fs::path home = t::tree() / "agents";
  fs::path quiet = t::tree() / "quiet", busy = t::tree() / "busy";
  t::write_file(quiet / "summary.report", "Summary: 0 would archive, 3 kept (clean), 0 dirty\n");
  t::write_file(busy / "summary.report", "progress\nSummary: 2 would archive, 1 kept (clean), 0 dirty\n");
  t::write_file(busy / "summary.apply", "Summary: 2 archived, 1 kept (clean), 0 dirty\n");
  fs::create_directories(home);
  daemon::Emitter emitter{home / "events.jsonl", "daemon"};
  // There is no stamp yet, so the time itself counts as the elapsed seconds; 1,000,000 is well
  // over the period of 21,600.
  EXPECT_EQ(sweep_repos(home, emitter, 1'000'000, {busy.string(), quiet.string()}), 2u);
  const std::string tail = home.string() + " agents workspace worktree cleanup --merged";
  EXPECT_EQ(jiv.calls(), (std::vector<std::string>{busy.string() + " " + tail, busy.string() + " " + tail + " --apply",
                                                   quiet.string() + " " + tail}));
  auto got = events(home / "events.jsonl", "worktree_sweep");
  ASSERT_EQ(got.size(), 2u);
  // Comparing the dumped text also fixes the order of the fields. The counts come from the apply
  // run's "2 archived" line.
  EXPECT_EQ(got[0].dump(), R"({"repo":")" + busy.string() + R"(","eligible":2,"kept":1,"dirty":0,"mode":"apply-orders"})");
  EXPECT_EQ(got[1].dump(), R"({"repo":")" + quiet.string() + R"(","eligible":0,"kept":3,"dirty":0,"mode":"report-only"})");
}

// A failed start ends at the mode choice: the event has a null exit code and no mode, and the
// repository is not counted.
TEST(Housekeeping, CommandThatCannotStartIsUnreadableOrders) {
  t::EnvScope env("JIV_BIN", (t::tree() / "no-such-jiv").string());
  fs::path home = t::tree() / "agents";
  fs::create_directories(home);
  fs::create_directories(t::tree() / "repo");
  daemon::Emitter emitter{home / "events.jsonl", "daemon"};
  EXPECT_EQ(sweep_repos(home, emitter, 1'000'000, {(t::tree() / "repo").string()}), 0u);
  auto got = events(home / "events.jsonl", "worktree_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"], "unreadable-orders");
  EXPECT_TRUE(got[0]["exit_code"].is_null());
  EXPECT_FALSE(got[0].contains("mode"));
}

// Runs the job twice on a home without a registry. The first run must leave the sweep's stamp and
// one reclaim event, and the second must add no further reclaim event.
TEST(Housekeeping, JobSweepsThenRunsTheDailyReclaim) {
  StandIn jiv;
  fs::path home = t::tree() / "root/agents";
  fs::create_directories(home);
  fs::create_directories(t::tree() / "tmp");
  t::EnvScope env({{"JIV_AGENTS_HOME", home.string()},
                   {"JIV_RECLAIM_TEMP_ROOT", (t::tree() / "tmp").string()},
                   {"JIV_RECLAIM_STATE_ROOT", std::nullopt},
                   {"PATH", "/usr/bin:/bin"}});
  daemon::Ctx ctx{std::nullopt, paths::AgentsHome::at(home), daemon::Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}};
  run_arm(ctx);
  // No registry: no repository, but the stamp restarts the period and the reclaim ran.
  EXPECT_FALSE(t::read_file(home / "worktree-sweep.stamp").empty());
  EXPECT_TRUE(fs::exists(t::tree() / "root/reclaim/last-run.json"));
  EXPECT_EQ(events(home / "events.jsonl", "reclaim_sweep").size(), 1u);
  run_arm(ctx);
  EXPECT_EQ(events(home / "events.jsonl", "reclaim_sweep").size(), 1u) << "a day has not passed";
  // With no repositories to sweep, the clean-up command is not started at all.
  EXPECT_TRUE(jiv.calls().empty());
}

}  // namespace
}  // namespace jiv::housekeeping
