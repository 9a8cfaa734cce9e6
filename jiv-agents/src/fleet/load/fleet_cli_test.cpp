/*
 * Pins what a user sees from the fleet verb: exit codes and messages for bad arguments, the help
 * text, and the text report compared as one whole string. The argument tests go through run_cli,
 * which captures both standard streams around run_fleet_cli. The report tests skip the verb and
 * hand a FleetReport filled by hand, with fixed times, straight to text_report. A change of
 * wording, column width or rounding therefore shows up here as a failed comparison.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {
namespace {

struct CliRun {
  int code;
  std::string out, err;
};

// Captures by swapping the stream buffers of std::cout and std::cerr, so text written through C
// stdio would not be caught. The swap holds for the whole process, so two calls must not overlap
// in time.
CliRun run_cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  const int code = run_fleet_cli(args);
  // The old buffers go back before out and err are destroyed; otherwise the global streams would
  // keep pointing at dead buffers and later test output would be written into them.
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {code, out.str(), err.str()};
}

TEST(FleetVerb, ArgumentAndCombinationErrorsComeBeforeAnythingIsRead) {
  // One message covers a negative number, a trailing letter, an empty value, a lone sign, a number
  // too big for 64 bits, a missing value, and 3650001, which is one more than kMaxDays. Zero has a
  // message of its own.
  const std::string days = "jiv-agents intel: --days needs a non-negative integer\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--fleet", "--days", "-7"}, days},
      {{"--fleet", "--days", "7d"}, days},
      {{"--fleet", "--days", ""}, days},
      {{"--fleet", "--days", "+"}, days},
      {{"--fleet", "--days", "99999999999999999999"}, days},
      {{"--fleet", "--days", "3650001"}, days},
      {{"--fleet", "--days"}, days},
      {{"--fleet", "--days", "0"},
       "jiv-agents intel --fleet: --days 0 is not supported here; the window must be at least 1 day\n"},
      {{"--fleet", "--frobnicate"}, "jiv-agents intel: unknown flag --frobnicate\n"},
      {{"--fleet", "--days=7"}, "jiv-agents intel: unknown flag --days=7\n"},
      {{"--fleet", "7"}, "jiv-agents intel: unknown flag 7\n"},
      {{"--fleet", "--json", "--out"}, "jiv-agents intel --fleet: --out needs a path\n"},
      {{"--fleet", "--html", "--json"}, "jiv-agents intel --fleet: --html and --json are mutually exclusive\n"},
      {{"--fleet", "-J", "--html", "--out", "p"}, "jiv-agents intel --fleet: --html and --json are mutually exclusive\n"},
      {{"--fleet", "--out", "p"}, "jiv-agents intel --fleet: --out requires --html\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    // The expected message is streamed into this check because the code is 2 for all rows and
    // would not tell which one failed.
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Both lists hold something that would otherwise be an error: in the first, -h stands where the
// number for --days belongs; in the second, an unknown flag comes before --fleet. A parser that
// stopped at the first error would break this.
TEST(FleetVerb, HelpWinsWhereverItStands) {
  for (const auto& args : {std::vector<std::string>{"--fleet", "--days", "-h"},
                           std::vector<std::string>{"--bogus", "--fleet", "--help"}}) {
    const auto r = run_cli(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // These 80 characters are the 77 of the usage line, two line feeds and the first letter of the
    // description, so the flags are pinned without fixing the prose after them.
    EXPECT_EQ(r.out.substr(0, 80), "jiv-agents intel --fleet [--days N] [--backfill] [--json|--html] [--out PATH]\n\nT");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7);
  }
}

TEST(FleetVerb, PlainNumbersNeverUseExponents) {
  EXPECT_EQ(plain_number(4.0), "4");
  EXPECT_EQ(plain_number(2.5), "2.5");
  // The shortest form of 1e20 and of 1e-7 would normally carry an exponent, so these two values
  // show that the digits are written out.
  EXPECT_EQ(plain_number(1e20), "100000000000000000000");
  EXPECT_EQ(plain_number(0.1), "0.1");
  EXPECT_EQ(plain_number(1e-7), "0.0000001");
}

// Built to reach the corners of the text report: rounding ties, missing optionals and more
// slowdown turns than are printed. Its parts need not agree with one another.
FleetReport seeded() {
  FleetReport r;
  r.window_days = 7;
  r.floor = "2026-12-24T10";
  Reading now;
  now.ts = "2026-12-31T09:58:00Z";
  // 42.25 is exact in binary and a tie at one decimal; it prints as 42.2, going to the even digit.
  // In the same way load 3.25 prints as 3.2 and swap 2.5 as 2%.
  now.busy_pct = 42.25;
  now.verdict = "ok";
  now.load_15m = 3.25;
  now.runnable = 4;
  now.processes = 1e20;
  r.now.reading = now;
  r.now.available_ram_gb = 12.34;
  r.now.swap_used_pct = 2.5;
  // Between them the two buckets show the four optional columns once filled and once as a dash.
  // The share 0.125 prints as 12%, the compressor figure 0.75 as 0.8.
  r.curve = std::vector<Bucket>{{"0-9", 9, 40, 1.5, 0.125, 0.75, std::nullopt},
                                {"10-19", 19, 6, std::nullopt, std::nullopt, std::nullopt, 1.0}};
  r.threshold = 3.0;
  r.threshold_reason = "25th percentile of the load_15m at 12 slowdown turns with a reading";
  r.cap = 9;
  for (int i = 0; i < 12; ++i) {
    // The times wrap at ten: s10 gets 00:00 and s11 gets 01:00, both earlier than s9 at 09:00. The
    // report still lists s11 first, so it must go by position in the list and not by time.
    SlowdownRow s{"2026-12-31T0" + std::to_string(i % 10) + ":00:00Z", "s" + std::to_string(i), "claude",
                  "slow " + std::to_string(i), std::nullopt};
    // The load is missing but the busy figure is known, which prints as "load_15m ?"; the negative
    // offset means the reading came before the turn.
    if (i == 11) s.reading = NearReading{std::nullopt, 50.0, -3};
    if (i == 10) s.reading = NearReading{2.0, 12.5, 7};
    r.slowdowns.push_back(s);
  }
  r.coverage.readings = SeriesCov{3, "2026-12-30T00:00:00Z", "2026-12-31T09:58:00Z"};
  r.coverage.no_reading = 1;
  r.coverage.unrecognized = 2;
  r.coverage.skipped_no_ts = 3;
  r.coverage.journals = {"/h/agents/events.jsonl", "/h/events.jsonl"};
  r.coverage.fold.files_read = 5;
  r.coverage.fold.pending_files = 1;
  r.coverage.fold.pending_bytes = 0;
  r.coverage.fold.replaced = 2;
  r.coverage.fold.cache_reset = "version changed";
  r.holders = {HolderRow{"cc", 100.04, 2000.05, "2026-12-30T10:00:00Z", std::nullopt}};
  r.stages = {StageRow{"build", 2, 300.25, 12.5}};
  r.shape.lead_ratio = 1.0 / 3.0;
  r.shape.worker_seats_mean = 3;
  r.shape.reason = "4 sample rows";
  return r;
}

TEST(FleetVerb, TheTextReportLineByLine) {
  // The heading counts all twelve turns but ten are printed, from the end of the list backwards,
  // so s0 and s1 do not appear.
  const std::string want =
      "fleet load, last 7 days (2026-12-24T10 .. 2026-12-31T09:58 UTC)\n"
      "now: ok busy 42.2%, load_15m 3.2, 4 runnable of 100000000000000000000 processes; ram 12.3 gb available, swap 2% used\n"
      "capacity curve, hours by sessions active (claude + subagents + codex):\n"
      "  sessions   hours  median load_15m  at-or-above  compressor gb  swap gb\n"
      "       0-9     40              1.5           12%            0.8        -\n"
      "     10-19      6                -             -              -      1.0\n"
      "threshold: load_15m 3.0 (25th percentile of the load_15m at 12 slowdown turns with a reading)\n"
      "suggested cap: 9 sessions active (claude + subagents + codex per hour; not spawn-gate worker rows)\n"
      "slowdown turns (12 in window, last 10):\n"
      "  2026-12-31T01:00:00Z s11 [claude] \"slow 11\" (load_15m ?, busy 50.0% at -3 min)\n"
      "  2026-12-31T00:00:00Z s10 [claude] \"slow 10\" (load_15m 2.0, busy 12.5% at 7 min)\n"
      "  2026-12-31T09:00:00Z s9 [claude] \"slow 9\" (no reading within an hour)\n"
      "  2026-12-31T08:00:00Z s8 [claude] \"slow 8\" (no reading within an hour)\n"
      "  2026-12-31T07:00:00Z s7 [claude] \"slow 7\" (no reading within an hour)\n"
      "  2026-12-31T06:00:00Z s6 [claude] \"slow 6\" (no reading within an hour)\n"
      "  2026-12-31T05:00:00Z s5 [claude] \"slow 5\" (no reading within an hour)\n"
      "  2026-12-31T04:00:00Z s4 [claude] \"slow 4\" (no reading within an hour)\n"
      "  2026-12-31T03:00:00Z s3 [claude] \"slow 3\" (no reading within an hour)\n"
      "  2026-12-31T02:00:00Z s2 [claude] \"slow 2\" (no reading within an hour)\n"
      "coverage:\n"
      "  machine_watch: 3 reading rows 2026-12-30T00:00:00Z..2026-12-31T09:58:00Z\n"
      "  gate refusals: 0 rows -..-\n"
      "  live workers: 0 points -..-\n"
      "  memory samples: 0 rows -..- (structured machine_sample rows)\n"
      "top memory holders:\n"
      "  cc latest 100.0 MB max 2000.0 MB at 2026-12-30T10:00:00Z\n"
      "cost by stage:\n"
      "  build: 2.0 sessions, 300.2 MB RSS, 12.5% CPU\n"
      "fleet shape: 0.33 leads per worker seat; 3.0 seats; review=false\n"
      "  ticks unparsed: 1 no-reading, 2 unrecognized, 3 skipped (no ts)\n"
      "  transcripts: 5 files read, 1 pending (0 bytes), 2 replaced; cache reset: version changed\n"
      "  journals: /h/agents/events.jsonl, /h/events.jsonl\n"
      "  backfill floor: 2026-12-24T10Z (window 7 days)\n";
  EXPECT_EQ(text_report(seeded()), want);
}

// A section without data gives one line with its reason, while the coverage rows stay and show
// zeros and dashes. With no reading to date it, the window in the heading ends in "now".
TEST(FleetVerb, TheTextReportOfAnEmptyWindow) {
  FleetReport r;
  r.window_days = 30;
  r.floor = "2026-12-01T10";
  r.curve_reason = "no machine_watch readings in the window";
  r.threshold_reason = r.cap_reason = "0 slowdown turns with a reading, 2 needed";
  r.shape.reason = "no machine_sample rows in this window";
  // Swap is known while RAM is not, so the two must be reported apart. 7.5 prints as 8% where 2.5
  // in seeded prints as 2%: both ties go to the even digit.
  r.now.swap_used_pct = 7.5;
  r.coverage.journals = {"a", "b"};
  const std::string want =
      "fleet load, last 30 days (2026-12-01T10 .. now UTC)\n"
      "now: no machine_watch reading yet; ram unreadable, swap 8% used\n"
      "no capacity curve: no machine_watch readings in the window\n"
      "no threshold: 0 slowdown turns with a reading, 2 needed\n"
      "no suggested cap: 0 slowdown turns with a reading, 2 needed\n"
      "no slowdown turns in the window\n"
      "coverage:\n"
      "  machine_watch: 0 reading rows -..-\n"
      "  gate refusals: 0 rows -..-\n"
      "  live workers: 0 points -..-\n"
      "  memory samples: 0 rows -..- (structured machine_sample rows)\n"
      "no top memory holders: no machine_sample rows in this window\n"
      "no cost by stage: session costs unavailable\n"
      "fleet shape: no machine_sample rows in this window\n"
      "  ticks unparsed: 0 no-reading, 0 unrecognized, 0 skipped (no ts)\n"
      "  transcripts: 0 files read, 0 pending (0 bytes), 0 replaced\n"
      "  journals: a, b\n"
      "  backfill floor: 2026-12-01T10Z (window 30 days)\n";
  EXPECT_EQ(text_report(r), want);
}

}  // namespace
}  // namespace jiv::fleet_load
