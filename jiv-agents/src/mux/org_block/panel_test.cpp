/*
 * Feeds JSON readings to the panel and compares the rendered text exactly, so a change of wording
 * or padding in the panel must be made here too. Panel times are offsets from one fixed instant,
 * which keeps the refresh rules independent of the real clock. The later tests go through the
 * system instead: they run small shell scripts as the `jiv` program and read capacity files
 * written under the test tree.
 */
#include "mux/org_block/panel.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace jiv::org_overlay {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT cannot return from a function that yields a value. A bad literal is
// reported with its text, and the test goes on with an empty Org.
Org org_of(std::string_view text) {
  auto o = read_org(text);
  EXPECT_TRUE(o) << text;
  return o.value_or(Org{});
}

// A fixed starting point; tests move time by adding to it, not by sleeping.
const Instant kT0 = Instant{} + 1000s;

TEST(OrgPanel, ApplyKeepsTwelveReadingsAndAFailureAddsNone) {
  Panel p;
  p.in_flight = true;
  // The busy values run from 0/20 to 12/20. Thirteen samples against a limit of twelve drop the 0,
  // leaving 1/20 = 0.05 in front. Free memory of 0.75 is stored as 0.25 used.
  for (int i = 0; i < 13; ++i)
    p.apply(org_of(R"({"arms":[{"name":"whole-machine cpu","value":{"busy_fraction":)" + std::to_string(i / 20.0) +
                   R"(}},{"name":"memory","value":{"free_fraction":0.75}}]})"),
            kT0);
  EXPECT_FALSE(p.in_flight);
  ASSERT_EQ(p.cpu_history.size(), 12u);
  EXPECT_DOUBLE_EQ(p.cpu_history.front(), 0.05) << "the 13th reading drops the oldest";
  EXPECT_DOUBLE_EQ(p.memory_history.back(), 0.25);
  p.apply(std::nullopt, kT0 + 3s);
  EXPECT_EQ(p.cpu_history.size(), 12u);
  EXPECT_TRUE(p.last_refresh_failed);
  // The wait counts from the failure at 3 s, not from the last good reading: 3 + 15 = 18.
  EXPECT_EQ(p.retry_at, kT0 + 18s);
  EXPECT_TRUE(p.last_org) << "the old reading stays";
  // An empty document is still a successful refresh, so it clears retry_at although it brings no
  // sample.
  p.apply(org_of("{}"), kT0 + 20s);
  EXPECT_EQ(p.cpu_history.size(), 12u) << "a reading without the arm adds nothing";
  EXPECT_FALSE(p.retry_at);
}

TEST(OrgPanel, RefreshesOnlyWhileExpandedAndDue) {
  Panel p;
  EXPECT_FALSE(p.due(kT0)) << "minimized: no refresh";
  p.expanded = true;
  EXPECT_TRUE(p.due(kT0));
  p.in_flight = true;
  EXPECT_FALSE(p.due(kT0));
  // Also clears in_flight. No reading has succeeded yet, so retry_at alone decides the next two
  // checks.
  p.apply(std::nullopt, kT0);
  EXPECT_FALSE(p.due(kT0 + 14s)) << "a failure waits 15 s";
  EXPECT_TRUE(p.due(kT0 + 15s));
  // From here the success time counts: 15 + 15 = 30, so 29 s is too early and 30 s is due.
  p.apply(org_of("{}"), kT0 + 15s);
  EXPECT_FALSE(p.due(kT0 + 29s));
  EXPECT_TRUE(p.due(kT0 + 30s));
}

TEST(OrgPanel, SparkRoundsHalfAwayAndClamps) {
  // The values 1.7 and -3 lie outside the range and draw the same bars as 1 and 0.
  EXPECT_EQ(spark({0.0, 0.5, 1.0, 1.7, -3}), "▁▅██▁") << "0.5 x 7 = 3.5 rounds to index 4";
  EXPECT_EQ(spark({}), "");
}

TEST(OrgPanel, MinimizedLines) {
  Panel p;
  EXPECT_EQ(p.minimized_lines({}, std::nullopt),
            (std::vector<std::string>{"  org     expand for a machine reading", "", "", ""}));
  // The cpu admission arm leaves out capacity_cores on purpose: the plain lines do without it,
  // while the detailed fleet line checked further down needs it.
  p.apply(org_of(R"({"census":{"leads":2},"arms":[{"name":"cpu admission","value":{"share_low":0.506,"ceiling":0.4}},
      {"name":"whole-machine cpu","value":{"busy_fraction":0.504,"capacity_cores":8}},
      {"name":"memory","value":{"free_fraction":0.25,"available_gb":3.5}}]})"),
          kT0);
  // An age of 10 counts as working and one of 400 as idle, which gives the team line one of each.
  auto m = p.minimized_lines({10, 400}, std::nullopt);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "  CPU       ▅ 50% busy: agents 51%, everything else 0%") << "the difference is clamped at 0";
  EXPECT_EQ(m[1], "  agents    over their 40% limit, so new workers wait");
  EXPECT_EQ(m[2], "  memory    ▆ 75% used, 3.5 GB free");
  EXPECT_EQ(m[3], "  team      2 leads · 1 working · 1 idle");
  // Half of 16 GB is 8.0 GB free. The bar still shows 0.75 from the history, since the file
  // changes the figures and not the sparkline.
  const Json capacity = Json::parse(R"({"memory":{"used_fraction":0.5,"total_gb":16}})");
  EXPECT_EQ(p.memory_line(capacity), "  memory    ▆ 50% used, 8.0 GB free") << "the host's capacity file first";
  p.detailed = true;
  m = p.minimized_lines({}, std::nullopt);
  EXPECT_EQ(m[0], "  fleet     unknown - ") << "no capacity_cores: the arm's (empty) reason";
  EXPECT_EQ(m[1], "  cpu       ▅ 50% busy of 8 cores");
}

TEST(OrgPanel, ExpandedLines) {
  Panel p;
  EXPECT_EQ(p.expanded_lines({}, kT0), std::vector<std::string>{"  reading the machine..."});
  // With no earlier reading to fall back on, a failure replaces the waiting text with the failure
  // text.
  p.apply(std::nullopt, kT0);
  EXPECT_EQ(p.expanded_lines({}, kT0),
            std::vector<std::string>{"  fold failed - `jiv doctor lanes` did not answer inside 10s"});
  // The gaps in this reading are deliberate. Equal share bounds suppress "up to", the missing
  // backstop ends the load line after the 15m figure, and the unserved test, share and lead counts
  // print as unknown.
  p.apply(org_of(R"({"lane_count":3,"per_lane_cpu_cores":1.5,"per_lane_mem_gb":2,"cost_source":"measured",
      "census":{"leads":1,"lead_conflicts":2,"share":{"held":1,"unattributed":{"count":2,"rows":["a","b"]}},
        "attribution_gap":"hidden pids","top_consumers":[{"name":"cargo","procs":3,"cpu_pct":40,"worktree":"/w/x",
        "worktree_procs":2},{"name":"node","procs":1,"cpu_pct":5,"worktree":"/w/y","worktree_procs":1}]},
      "arms":[{"name":"cpu admission","value":{"share_low":0.6,"share_high":0.6,"capacity_cores":8,"ceiling":0.5,
        "load_1m":1,"load_5m":2,"load_15m":3}},
        {"name":"whole-machine cpu","value":{"busy_fraction":0.995,"capacity_cores":8}}]})"),
          kT0);
  // The ages 299 and 300 sit on either side of the step from working to idle. 7200 counts as
  // stale, 28800 as dead, and the empty age is counted by itself. The time of 16 s is just past
  // the stale mark.
  const auto l = p.expanded_lines({10, 299, 300, 7200, 28800, std::nullopt}, kT0 + 16s);
  const std::vector<std::string> want{
      "  fleet    60% of 8 cores against 50%",
      "            · 1.0 1m · 2.0 5m · 3.0 15m",
      "            · 1.2x over on fleet_cpu_share",
      "  cpu      █ 100% busy of 8 cores (all 8 saturated; see top)",
      "  workers  2 working · 1 idle · 1 stale · 1 dead · 1 unknown age (6 rows)",
      "            1 dead: run `jiv agents reap --apply`",
      "  org      1 leads · unknown test processes",
      "  warn     2 scope(s) held by more than one team",
      "  share    held 1 of share unknown across unknown leads · 2 unattributed (a, b)",
      "  top      cargo 3 procs 40% · node 1 procs 5%",
      "            2 of cargo in /w/x",
      "  lanes    3 more fit · 1.500 cores, 2.00 GB per lane",
      "          measured",
      "  gap      hidden pids",
      "          fleet share is an undercount, not headroom",
      "  read     16.0s ago (stale, refreshing)",
  };
  EXPECT_EQ(l, want);
  // Exactly 15 s is not yet stale, because the comparison is strict.
  EXPECT_EQ(p.expanded_lines({}, kT0 + 15s).back(), "  read     15.0s ago");
  // Element 1 is the whole-machine cpu arm, and 0.9949 is just short of the 0.995 threshold. The
  // cpu line has index 3 because three fleet lines come before it.
  p.last_org->arms[1].value["busy_fraction"] = 0.9949;
  EXPECT_EQ(p.expanded_lines({}, kT0)[3].find("saturated"), std::string::npos);
  p.last_org->census.top_consumers.reset();
  p.last_org->lane_count.reset();
  // The failure keeps the reading edited above, so the panel still renders it and adds the failure
  // note at the end.
  p.apply(std::nullopt, kT0);
  const auto dark = p.expanded_lines({}, kT0);
  EXPECT_NE(std::find(dark.begin(), dark.end(), "  top      unavailable - the fleet footprint reading is dark"), dark.end());
  EXPECT_NE(std::find(dark.begin(), dark.end(),
                      "  lanes    REFUSED - no lane number: the advisor refused without naming a reason"),
            dark.end());
  EXPECT_TRUE(dark.back().ends_with(" · last refresh failed"));
}

TEST(OrgPanel, PaintCutsAtTheWidthAndDrawsWideCharactersWhole) {
  std::vector<proto::Cell> grid(4 * 5);
  // Marks each cell, so one the painter did not touch still reads as '#'.
  for (auto& c : grid) c.c = U'#';
  // Five lines for four rows: the last must be dropped, since the grid has no room for it.
  paint_org_block(grid, {"abcdefg", "ab☰c", "abcd☰", "\x1bz", "never"}, 0, 4, 5, 5);
  std::vector<std::string> rows;
  for (size_t r = 0; r < 4; ++r) {
    std::string s;
    for (size_t c = 0; c < 5; ++c) text::append_utf8(s, grid[c + r * 5].c);
    rows.push_back(s);
  }
  EXPECT_EQ(rows[0], "abcde");
  // The wide character takes columns 2 and 3. Its spacer reads as a space, and c lands in column
  // 4.
  EXPECT_EQ(rows[1], "ab☰ c");
  // Column 3 of row 1, the right half of the wide character.
  EXPECT_EQ(grid[3 + 5].flags, proto::cell_flags::dim | proto::cell_flags::wide_spacer);
  EXPECT_EQ(rows[2], "abcd#") << "a wide character that would half fit is not drawn";
  EXPECT_EQ(rows[3], "\xEF\xBF\xBDz###") << "a control character is painted harmless";
  EXPECT_EQ(grid[0].flags, proto::cell_flags::dim);
  std::vector<proto::Cell> none(5);
  paint_org_block(none, {"abc"}, 1, 1, 5, 5);
  EXPECT_EQ(none[0].c, U' ') << "no row between top and bottom";
}

}  // namespace
}  // namespace jiv::org_overlay

#include <fstream>

#include "base/testkit/test_env.h"

namespace jiv::org_overlay {
namespace {

// Each stand-in is a `jiv` of its own directory, as the program the block runs again is.
std::string lanes_stand_in(const std::string& name, const std::string& body) {
  const auto dir = jiv::testing::tree() / "lanes-bin" / name;
  std::filesystem::create_directories(dir);
  const auto path = dir / "jiv";
  {
    // The inner scope closes the file before the script is started; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body;
  }
  // A stream creates the file without execute permission, so it has to be added before the script
  // can run.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(OrgLanesRun, TheOutputDecidesNotTheExitStatus) {
  const auto ok = run_lanes(lanes_stand_in("after-failure", "echo '{\"lane_count\":2}'\nexit 1\n"));
  ASSERT_TRUE(ok) << "a readable document after a failure status is used";
  EXPECT_EQ(ok->lane_count, 2u);
  EXPECT_FALSE(run_lanes(lanes_stand_in("no-front-end",
                                        "echo 'jiv: doctor needs the Python front end (jiv-py), which is not installed' >&2\n"
                                        "exit 2\n")));
  // Two documents in a row are not one JSON text, so the output as a whole is rejected.
  EXPECT_FALSE(run_lanes(lanes_stand_in("trailing", "echo '{} {}'\n")));
  // Prints a readable document before it hangs, which shows that the output of a run past its
  // bound is discarded. With exec, sleep replaces the shell, so the process killed is the one that
  // sleeps.
  EXPECT_FALSE(run_lanes(lanes_stand_in("hangs", "echo '{}'\nexec sleep 30\n"), std::chrono::seconds(1)))
      << "a child past its bound is killed and gives no payload";
  EXPECT_FALSE(run_lanes((jiv::testing::tree() / "lanes-bin" / "absent").string()));
  Panel p;
  p.expanded = true;
  // A quick failure reaches the panel as the same empty result as a timeout, so it shows the same
  // line.
  p.apply(run_lanes(lanes_stand_in("no-front-end-2", "exit 2\n")), kT0);
  EXPECT_EQ(p.expanded_lines({}, kT0),
            std::vector<std::string>{"  fold failed - `jiv doctor lanes` did not answer inside 10s"});
}

}  // namespace
}  // namespace jiv::org_overlay

namespace jiv::org_overlay {
namespace {

TEST(OrgCapacity, TheHostsFileUnderTheAgentsHome) {
  const auto root = jiv::testing::tree() / "agents-home";
  std::filesystem::create_directories(root / "capacity");
  {
    std::ofstream f(root / "capacity" / "host-1.json");
    f << R"({"memory":{"used_fraction":0.25,"total_gb":8}})";
  }
  const auto got = capacity_state_at(root.string(), std::nullopt, "host-1");
  ASSERT_TRUE(got);
  Panel p;
  // A quarter of 8 GB used leaves 6.0 GB. The empty sparkline leaves its two surrounding spaces
  // side by side.
  EXPECT_EQ(p.memory_line(got), "  memory     25% used, 6.0 GB free") << "no history yet: an empty sparkline";
  const auto home = jiv::testing::tree() / "home";
  std::filesystem::create_directories(home / ".jiv" / "agents" / "capacity");
  { std::ofstream(home / ".jiv" / "agents" / "capacity" / "host-1.json") << "not json"; }
  EXPECT_FALSE(capacity_state_at(std::string(), home.string(), "host-1")) << "an empty agents home falls to HOME";
  // With neither home there is no root, so none is returned before a file is looked for.
  EXPECT_FALSE(capacity_state_at(std::nullopt, std::nullopt, "host-1"));
  EXPECT_FALSE(capacity_state_at(root.string(), std::nullopt, "other-host"));
}

}  // namespace
}  // namespace jiv::org_overlay
