/*
 * Checks window bounds, hour rows and slowdown matching on hand-made data around one fixed time,
 * kT0, so results do not depend on the clock. Most times are offsets from kT0, and the helper for
 * readings derives the text stamp from the same milliseconds it stores. The two must agree because
 * hour_rows filters by ts_ms but groups by ts.
 */
#include <gtest/gtest.h>

#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {
namespace {

// 2026-12-31T10:00:00Z
constexpr std::int64_t kT0 = 1798711200000;
constexpr std::int64_t kMin = 60000;

TimePoint at_ms(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

std::string stamp(std::int64_t ms) { return time_text::rfc3339_seconds(at_ms(ms)); }

Reading reading(std::int64_t ms, std::optional<double> load, double busy = 10) {
  Reading r;
  r.ts = stamp(ms);
  r.ts_ms = ms;
  r.busy_pct = busy;
  r.verdict = "ok";
  r.load_15m = load;
  return r;
}

TEST(FleetWindow, BoundsAndHourKeys) {
  // Now is 10:30, so the window starts at 10:30 the day before, while the floor key drops the
  // minutes and names the hour T10.
  const auto w = window_of(at_ms(kT0 + 30 * kMin), 1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->floor_hour, "2026-12-30T10");
  EXPECT_EQ(w->current_hour, "2026-12-31T10");
  EXPECT_TRUE(w->holds(w->from_ms));
  EXPECT_TRUE(w->holds(w->now_ms));
  EXPECT_FALSE(w->holds(w->from_ms - 1));
  // The longest window still forms, far before the clock's own range.
  const auto longest = window_of(at_ms(kT0), kMaxDays);
  ASSERT_TRUE(longest);
  // The exact start shows that neither the product nor the subtraction wraps at the limit; one day
  // more is refused.
  EXPECT_EQ(longest->from_ms, kT0 - static_cast<std::int64_t>(kMaxDays) * 86400000);
  EXPECT_FALSE(window_of(at_ms(kT0), kMaxDays + 1));
}

TEST(FleetHours, RowsFromEachSeries) {
  // Now is 13:00 on the 31st, so the window opens at 13:00 on the 30th.
  const auto w = *window_of(at_ms(kT0 + 3 * 3600000), 1);
  EventPass pass;
  // 09h: two loads 2 and 4; 10h: 1, 2, 9; 11h: busy only; 08h: a refusal only.
  for (auto [ms, load] : {std::pair{kT0 - 50 * kMin, 2.0}, {kT0 - 40 * kMin, 4.0}, {kT0, 1.0}, {kT0 + kMin, 2.0}, {kT0 + 2 * kMin, 9.0}})
    pass.readings.push_back(reading(ms, load));
  // This is 11:05 with no load: too little to keep its hour, yet it is the newest reading of the
  // pass.
  pass.readings.push_back(reading(kT0 + 65 * kMin, std::nullopt, 40));
  pass.readings.push_back(reading(kT0 - 2 * 86400000, 99.0));  // outside the window
  pass.refusals.push_back(Point{stamp(kT0 - 110 * kMin), kT0 - 110 * kMin, 1.0});
  pass.memory.push_back(MemoryPoint{stamp(kT0 + 66 * kMin), kT0 + 66 * kMin, 2.0, 1.0});
  // The later point in time is met first: the last met wins.
  pass.live.push_back(Point{stamp(kT0 + 30 * kMin), kT0 + 30 * kMin, 7});
  pass.live.push_back(Point{stamp(kT0 + 5 * kMin), kT0 + 5 * kMin, 5});
  activity_fold::Hours transcript;
  transcript["2026-12-29T10"] = {5, 0, 0, 0, 0};  // before the floor hour
  transcript["2026-12-31T10"] = {2, 1, 1, 3, 0};

  const auto rows = hour_rows(pass, transcript, w);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].hour, "2026-12-31T08");
  EXPECT_EQ(rows[0].refusals, 1u);
  EXPECT_EQ(rows[0].load_15m_median, std::nullopt);
  EXPECT_EQ(rows[1].hour, "2026-12-31T09");
  // An even count gives the mean of the middle two, (2 + 4) / 2 = 3; the three loads of 10h give
  // the middle one, 2.
  EXPECT_EQ(rows[1].load_15m_median, 3.0);
  EXPECT_EQ(rows[2].hour, "2026-12-31T10");
  EXPECT_EQ(rows[2].load_15m_median, 2.0);
  EXPECT_EQ(rows[2].claude, 2u);
  EXPECT_EQ(rows[2].cargo, 3u);
  EXPECT_EQ(rows[2].live_workers_last, 5.0);
  // 11h held only a busy figure and memory: dropped.
  EXPECT_EQ(latest_reading(pass)->ts_ms, kT0 + 65 * kMin);
}

TEST(FleetHours, NearestReadingAndSlowdownRows) {
  const std::vector<Reading> rs = {reading(kT0 - 10 * kMin, 1.0), reading(kT0 + 10 * kMin, 2.0)};
  const std::vector<const Reading*> both = {&rs[0], &rs[1]};
  EXPECT_EQ(nearest_reading(both, kT0), &rs[0]) << "ties go to the one met first";
  const Reading far = reading(kT0 + 3600000, 3.0), too_far = reading(kT0 + 3600001, 4.0);
  // Exactly one hour still counts as near; one millisecond more does not.
  EXPECT_EQ(nearest_reading({&far}, kT0), &far);
  EXPECT_EQ(nearest_reading({&too_far}, kT0), nullptr);

  // The half minutes are there to show the rounding of offsets: the first reading is at 09:47:30,
  // the second at 10:12:30.
  const Reading before = reading(kT0 - 12 * kMin - 30000, 1.5), after = reading(kT0 + 12 * kMin + 30000, std::nullopt, 33);
  std::vector<activity_fold::Slowdown> turns = {
      {"2026-12-31T10:00:00Z", "b", "claude", "slow again"},
      {"2026-12-31T09:00:00+00:00", "a", "codex", "sluggish"},
      {"garbage", "c", "claude", "x"},
      {"2026-12-29T10:00:00Z", "d", "claude", "before the window"},
      {"2027-01-05T10:00:00Z", "e", "claude", "after now stays"},
  };
  // The window opens at 10:00 on the 30th, which drops d; the turn with the unreadable time is
  // dropped as well, leaving three.
  auto rows = slowdown_rows(turns, {&before}, kT0 - 86400000);
  ASSERT_EQ(rows.size(), 3u);
  // Given second but sorted first, with its stamp kept as written, offset included.
  EXPECT_EQ(rows[0].ts, "2026-12-31T09:00:00+00:00");
  ASSERT_TRUE(rows[0].reading);
  // From 09:00 to 09:47:30 is 47.5 minutes, cut to 47. For the turn at 10:00 the gap is -12.5, cut
  // toward zero to -12.
  EXPECT_EQ(rows[0].reading->offset_min, 47);
  EXPECT_EQ(rows[1].session, "b");
  ASSERT_TRUE(rows[1].reading);
  EXPECT_EQ(rows[1].reading->offset_min, -12);
  EXPECT_EQ(rows[1].reading->load_15m, 1.5);
  EXPECT_EQ(rows[2].session, "e");
  // A reading without a load can still be the match: the load stays empty and the busy figure is
  // carried over.
  auto later = slowdown_rows({turns[0]}, {&after}, 0);
  ASSERT_TRUE(later[0].reading);
  EXPECT_EQ(later[0].reading->offset_min, 12);
  EXPECT_EQ(later[0].reading->load_15m, std::nullopt);
  EXPECT_EQ(later[0].reading->busy_pct, 33);
}

}  // namespace
}  // namespace jiv::fleet_load
