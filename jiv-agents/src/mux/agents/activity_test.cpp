/*
 * Checks the sampling table with made-up clock values, so no test sleeps, and the path comparison
 * with a table of pairs. Each activity test feeds rows with chosen totals into its own table, then
 * compares the stored deltas through a row that needs only the same key.
 */
#include "mux/agents/activity.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::row_set {
namespace {

using namespace std::chrono_literals;
using agents_view::RegistryAgent;
using S = std::vector<ActivitySample>;

RegistryAgent row(const std::string& name, uint64_t calls, uint64_t errors) {
  RegistryAgent r;
  r.name = name;
  r.tool_counts = std::make_pair(calls, errors);
  return r;
}

TEST(ActivityTable, DeltasPerPeriodCappedAndNeverNegative) {
  ActivityTable t;
  auto now = ActivityClock::time_point() + 1000h;
  t.sample({row("a", 10, 1)}, now);
  // The total falls from 10 to 7, which must give a zero delta and make 7 the new base.
  t.sample({row("a", 7, 1)}, now += 5s);
  // The rises are 1000 calls and 299 errors, so both halves of the sample reach the cap.
  t.sample({row("a", 1007, 300)}, now += 5s);
  t.sample({row("a", 1008, 300)}, now += 3s);
  EXPECT_EQ(t.activity_of(row("a", 0, 0)), (S{{10, 1}, {0, 0}, {255, 255}})) << "a build 3 s later takes no sample";
  // The skipped build left both the time and the totals alone: 5 s have passed since the last
  // sample, and the delta is 1010 - 1007 = 3.
  t.sample({row("a", 1010, 301)}, now += 2s);
  EXPECT_EQ(t.activity_of(row("a", 0, 0))->back(), (ActivitySample{3, 1}));
}

TEST(ActivityTable, KeepsTheEightNewestOldestFirst) {
  ActivityTable t;
  auto now = ActivityClock::time_point() + 1000h;
  // The totals are 1, 3, 6, 10 and so on, so the i-th delta is i; the ninth sample pushes out the
  // first.
  for (uint64_t i = 1; i <= 9; ++i) t.sample({row("a", i * (i + 1) / 2, 0)}, now += 5s);
  EXPECT_EQ(t.activity_of(row("a", 0, 0)), (S{{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}}));
}

TEST(ActivityTable, RowsWithoutTotalsGetNoRingAndKeysAreShared) {
  ActivityTable t;
  auto now = ActivityClock::time_point() + 1000h;
  RegistryAgent bare;
  bare.name = "bare";
  RegistryAgent one = row("one", 4, 0), two = row("two", 9, 9);
  // Both rows get one key, although their names and totals differ.
  one.claude_session_uuid = two.claude_session_uuid = "sid";
  t.sample({bare, one, two}, now);
  EXPECT_FALSE(t.activity_of(bare));
  EXPECT_EQ(t.activity_of(two), (S{{4, 0}})) << "within one build only the first row of a key is sampled";
  RegistryAgent by_session = row("x", 0, 0);
  // An empty harness session id is still used as the key, ahead of the name.
  by_session.harness_session_id = "";
  EXPECT_EQ(activity_key(by_session), "");
  // A pass with no rows still expires rings, and an age of exactly 600 s is enough.
  t.sample({}, now + 600s);
  EXPECT_FALSE(t.activity_of(one)) << "a ring unsampled for 600 s is dropped";
}

TEST(SameProject, Table) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"/src/app/", "/work/app", true}, {"/src/app/pkg", "/other/app", true}, {"/other/app", "/src/app/pkg", true},
      {"/src/a", "/src/b", true},       {"/a", "/b", false},                  {"a", "b", false},
      {"", "", false},
  };
  // The pairs cover equal leaves, a leaf matching the other's parent in both directions, and a
  // shared parent, with the root, bare names and empty paths as refusals.
  for (const auto& c : cases) EXPECT_EQ(same_project(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace jiv::mux_agents::row_set
