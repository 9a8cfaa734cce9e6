#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FleetStatistics, MedianMedianF64AndPercentile25) {
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_EQ(median({2, 4, 6, 8}), 5.0);
  EXPECT_EQ(median({9, 1, 2}), 2.0);
  EXPECT_EQ(median_f64({2, 4, 6, 8}), 6.0);
  EXPECT_EQ(median_f64({9, 1, 2}), 2.0);
  EXPECT_EQ(percentile_25({1, 2, 3, 4, 5, 6, 7, 8}), 2.0);
  EXPECT_EQ(percentile_25({5.0, 2.0}), 2.0);
  EXPECT_EQ(percentile_25({}), std::nullopt);
  struct Case {
    int n;
    double want;  // of 1..n
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}};
  for (const auto& c : cases) {
    std::vector<double> v;
    for (int i = c.n; i >= 1; --i) v.push_back(i);
    EXPECT_EQ(percentile_25(v), c.want) << c.n;
  }
}

TEST(FleetStatistics, MedianOrdersNaNsByTheTotalOrder) {
  // +NaN sorts above +infinity, so 1, 2, +NaN has 2 in the middle...
  EXPECT_EQ(median({kNaN, 1, 2}), 2.0);
  // ...and -NaN below -infinity, so -NaN, 1, 2 has 1 in the middle.
  EXPECT_EQ(median({2, -kNaN, 1}), 1.0);
  EXPECT_EQ(median({-0.0, 0.0, -1.0}).value(), 0.0);
  EXPECT_TRUE(std::signbit(*median({0.0, -0.0, -1.0})));
  EXPECT_EQ(percentile_25({kNaN, 3, -kNaN, 1}).has_value(), true);
  EXPECT_TRUE(std::isnan(*percentile_25({kNaN, 3, -kNaN, 1})));
}

HourSnap snap(std::uint64_t sessions, std::optional<double> load, std::optional<double> comp = std::nullopt,
              std::optional<double> swap = std::nullopt) {
  return HourSnap{load, comp, swap, sessions};
}

TEST(FleetCurve, BucketsLabelsTopsAndHoursWithoutLoad) {
  FleetReport r;
  set_curve(r, {snap(0, 1.0, 2.0), snap(9, 3.0), snap(10, 2.0, std::nullopt, 0.5), snap(19, 4.0), snap(25, std::nullopt, 9.0, 9.0)},
            false, 0);
  ASSERT_TRUE(r.curve);
  ASSERT_EQ(r.curve->size(), 2u);
  const Bucket& low = (*r.curve)[0];
  EXPECT_EQ(low.label, "0-9");
  EXPECT_EQ(low.top, 9u);
  EXPECT_EQ(low.hours, 2u);
  EXPECT_EQ(low.load_15m_median, 2.0);
  EXPECT_EQ(low.compressor_gb_median, 2.0);
  EXPECT_EQ(low.swap_gb_median, std::nullopt);
  EXPECT_EQ(low.over_share, std::nullopt);
  const Bucket& mid = (*r.curve)[1];
  EXPECT_EQ(mid.label, "10-19");
  EXPECT_EQ(mid.top, 19u);
  EXPECT_EQ(mid.swap_gb_median, 0.5);
  EXPECT_EQ(r.curve_reason, "");

  FleetReport none;
  set_curve(none, {snap(3, std::nullopt, 1.0)}, true, 2.0);
  EXPECT_FALSE(none.curve);
  EXPECT_EQ(none.curve_reason, "no machine_watch readings in the window");
}

TEST(FleetCurve, OverShareCountsLoadsAtOrAboveTheThreshold) {
  FleetReport r;
  set_curve(r, {snap(7, 1), snap(7, 2), snap(7, 3), snap(7, 4)}, true, 3.0);
  ASSERT_TRUE(r.curve);
  EXPECT_EQ((*r.curve)[0].hours, 4u);
  EXPECT_EQ((*r.curve)[0].load_15m_median, 2.5);
  EXPECT_EQ((*r.curve)[0].over_share, 0.5);
  choose_cap(r, 3.0);
  EXPECT_EQ(r.cap, std::nullopt);
  EXPECT_EQ(r.cap_reason, "no bucket holds 6 hours or more");
}

std::vector<HourSnap> hours_of(std::uint64_t sessions, double load, int n) {
  return std::vector<HourSnap>(static_cast<std::size_t>(n), snap(sessions, load));
}

TEST(FleetCurve, TheCapChoice) {
  auto join = [](std::initializer_list<std::vector<HourSnap>> parts) {
    std::vector<HourSnap> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<HourSnap> snaps;
    double threshold;
    std::optional<std::uint64_t> cap;
    std::string reason;
  } cases[] = {
      {"a thin middle bucket is passed over",
       join({hours_of(3, 1.5, 6), hours_of(12, 9.0, 3), hours_of(22, 4.0, 6)}), 3.0, 9,
       "the 0-9 bucket's median load stays under the threshold; the next bucket at or above it is 20-29"},
      {"the observed ceiling", hours_of(4, 1.0, 6), 3.0, 9,
       "no bucket at or above the threshold; the top of the 0-9 bucket is the observed ceiling"},
      {"a median equal to the threshold is at or above it", join({hours_of(1, 1.0, 6), hours_of(11, 3.0, 6)}), 3.0,
       9, "the 0-9 bucket's median load stays under the threshold; the next bucket at or above it is 10-19"},
      {"the lowest bucket already over", join({hours_of(1, 5.0, 6), hours_of(11, 6.0, 6)}), 3.0, std::nullopt,
       "the lowest qualifying bucket already sits at or above the threshold"},
      {"no curve at all", {}, 3.0, std::nullopt, "no bucket holds 6 hours or more"},
  };
  for (const auto& c : cases) {
    FleetReport r;
    set_curve(r, c.snaps, true, c.threshold);
    choose_cap(r, c.threshold);
    EXPECT_EQ(r.cap, c.cap) << c.name;
    EXPECT_EQ(r.cap_reason, c.reason) << c.name;
  }
}

Reading reading_at(std::int64_t ts_ms, std::optional<double> load) {
  Reading r;
  r.ts_ms = ts_ms;
  r.ts = "x";
  r.busy_pct = 10;
  r.load_15m = load;
  return r;
}

activity_fold::Slowdown turn_at(const char* ts) { return activity_fold::Slowdown{ts, "s", "claude", "slow"}; }

TEST(FleetThreshold, OutcomesOfTheStep) {
  // 2026-12-31T10:00:00Z
  const std::int64_t t0 = 1798711200000;
  Window w;
  w.from_ms = t0 - 86400000;
  w.now_ms = t0 + 7200000;
  w.current_hour = "2026-12-31T12";
  HourRow row;
  row.hour = "2026-12-31T09";
  row.claude = 2;
  row.load_15m_median = 1.0;
  HourRow current = row;
  current.hour = "2026-12-31T12";

  const std::vector<Reading> rs = {reading_at(t0, 5.0), reading_at(t0 + 3600000, 3.0),
                                   reading_at(t0 - 1800000, std::nullopt)};
  const std::vector<const Reading*> readings = {&rs[0], &rs[1], &rs[2]};

  {  // The backfill gate: one pending byte stops the step.
    FleetReport r;
    activity_fold::FoldReceipt receipt;
    receipt.pending_files = 1;
    receipt.pending_bytes = 1;
    with_threshold_curve_cap(r, {row}, readings, {turn_at("2026-12-31T10:00:00Z")}, receipt, w);
    const std::string want = "backfill incomplete: 1 file(s), 1 bytes unread; rerun with --backfill";
    EXPECT_EQ(r.threshold_reason, want);
    EXPECT_EQ(r.curve_reason, want);
    EXPECT_EQ(r.cap_reason, want);
    EXPECT_FALSE(r.curve);
    EXPECT_FALSE(r.threshold);
  }
  {  // Pending files alone do not gate; one turn with a load is too few.
    FleetReport r;
    activity_fold::FoldReceipt receipt;
    receipt.pending_files = 3;
    with_threshold_curve_cap(r, {row, current}, readings, {turn_at("2026-12-31T10:00:00Z")}, receipt, w);
    EXPECT_EQ(r.threshold_reason, "1 slowdown turns with a reading, 2 needed");
    EXPECT_EQ(r.cap_reason, r.threshold_reason);
    ASSERT_TRUE(r.curve);
    EXPECT_EQ(r.curve->size(), 1u);
    EXPECT_EQ((*r.curve)[0].hours, 1u) << "the current hour is never a snapshot";
    EXPECT_FALSE(r.cap);
  }
  {  // Two loads give the threshold; the turn nearest the load-less reading adds
     // nothing, and a turn before the window adds nothing.
    FleetReport r;
    with_threshold_curve_cap(r, {row},
                             readings,
                             {turn_at("2026-12-31T10:05:00Z"), turn_at("2026-12-31T11:00:00+01:00"),
                              turn_at("2026-12-31T09:25:00Z"), turn_at("2026-12-30T09:59:00Z"),
                              turn_at("2026-12-31T10:50:00Z"), turn_at("not a time")},
                             {}, w);
    EXPECT_EQ(r.threshold, 3.0);
    EXPECT_EQ(r.threshold_reason, "25th percentile of the load_15m at 3 slowdown turns with a reading");
    EXPECT_EQ(r.cap_reason, "no bucket holds 6 hours or more");
  }
}

}  // namespace
}  // namespace jiv::fleet_load
