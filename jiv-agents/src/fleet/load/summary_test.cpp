/*
 * Builds passes from small JSON samples, summarizes them over one shared 30-day window and checks
 * the report. The cases cover the ranking and cut of holders, the stage medians, the lead ratio at
 * its limits, and windows with no usable sample. The last two set a store that cannot be opened
 * against a seeded one, to tell an unknown merge count from a real one.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fleet/load/fleet_load.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/state_layout/state_layout.h"

namespace jiv::fleet_load {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

constexpr std::int64_t kSampleT0 = 1798711200000;  // 2026-12-31T10:00:00Z

// A null `sessions` leaves the key out altogether, which is what makes a sample unusable; "[]" is
// an empty list and still counts. The time text is "T" plus the milliseconds, so a test can work
// out the `max_at` it expects.
void sample_of(EventPass& pass, std::int64_t ms, const char* top_rss, const char* sessions,
               std::optional<double> leads = std::nullopt, std::optional<double> workers = std::nullopt) {
  Json data = Json::object();
  data["top_rss"] = json_text::parse(top_rss).value();
  if (sessions) data["sessions"] = json_text::parse(sessions).value();
  if (leads) data["leads"] = *leads;
  if (workers) data["workers"] = *workers;
  const SamplePoint& s = add_sample(pass, "T" + std::to_string(ms), ms, data);
  EXPECT_EQ(s.has_sessions, sessions != nullptr);
}

// Samples a few seconds before `kSampleT0` fall inside this window, and one 40 days before it
// falls outside.
Window day_window() { return *window_of(TimePoint(std::chrono::milliseconds(kSampleT0)), 30); }

TEST(FleetSummary, HoldersKeepTheTenLargestInNameOrderOfTies) {
  EventPass pass;
  std::string top = "[";
  // p100 and p101 get 50 MB and the rest 100 to 102 in turn, so p102, p105, p108 and p111 tie at
  // 102. With "big" that makes eleven holders of 100 MB or more, so p109, last by name of those at
  // 100, misses the ten as well.
  for (int i = 0; i < 12; ++i)
    top += std::string(i ? "," : "") + R"({"name":"p)" + std::to_string(100 + i) + R"(","rss_mb":)" +
           std::to_string(i < 2 ? 50 : 100 + (i % 3)) + "}";
  top += R"(,{"name":"big","rss_mb":900,"session_id":"s1"},{"rss_mb":5},7,{"name":"nosize"}])";
  sample_of(pass, kSampleT0 - 3000, top.c_str(), "[]");
  sample_of(pass, kSampleT0 - 2000, R"([{"name":"big","rss_mb":1200,"session_id":"s2"}])", "[]");
  sample_of(pass, kSampleT0 - 1000, R"([{"name":"big","rss_mb":800}])", "[]");
  // At 5000 MB this holder would lead the list if its sample were counted.
  sample_of(pass, kSampleT0 - 500, R"([{"name":"ghost","rss_mb":5000}])", nullptr);  // no sessions array
  FleetReport r;
  summarize_samples(r, pass, day_window(), 30, tree() / "state");
  ASSERT_EQ(r.holders.size(), 10u);
  EXPECT_EQ(r.holders[0].name, "big");
  EXPECT_EQ(r.holders[0].latest_rss_mb, 800);
  EXPECT_EQ(r.holders[0].max_rss_mb, 1200);
  EXPECT_EQ(r.holders[0].max_at, "T" + std::to_string(kSampleT0 - 2000));
  // The maximum came from the sample naming s2, but the id stays that of the first sighting.
  EXPECT_EQ(r.holders[0].session_id, "s1");
  // 102 and 105 hold 102 MB and keep name order; the two 50 MB rows and the 0 MB row fall off.
  EXPECT_EQ(r.holders[1].name, "p102");
  EXPECT_EQ(r.holders[2].name, "p105");
  for (const auto& h : r.holders) EXPECT_NE(h.name, "ghost");
  EXPECT_EQ(r.shape.reason, "3 sample rows");
  EXPECT_EQ(r.shape.merges, 0u) << "no graph store";
}

TEST(FleetSummary, StagesAndShape) {
  EventPass pass;
  // In this sample "build" sums to 2 sessions and 150 MB, and the entry without a stage goes under
  // "unstaged". The next sample has 4 "build" sessions but less memory, so the sessions median
  // comes from the second sample and the memory median from the first.
  sample_of(pass, kSampleT0 - 3000, "[]", R"([{"stage":"build","rss_mb":100,"cpu_pct":10},{"stage":"build","rss_mb":50},{"rss_mb":"x"}])", 1, 3);
  sample_of(pass, kSampleT0 - 2000, "[]", R"([{"stage":"build","rss_mb":10},{"stage":"build"},{"stage":"build"},{"stage":"build"},7])", 1, 3);
  FleetReport r;
  summarize_samples(r, pass, day_window(), 30, tree() / "state");
  ASSERT_EQ(r.stages.size(), 2u);
  EXPECT_EQ(r.stages[0].stage, "build");
  EXPECT_EQ(r.stages[0].sessions_median, 4.0) << "the upper middle of 2 and 4";
  EXPECT_EQ(r.stages[0].rss_mb_median, 150.0);
  EXPECT_EQ(r.stages[1].stage, "unstaged");
  EXPECT_EQ(r.stages[1].sessions_median, 1.0);
  EXPECT_NEAR(*r.shape.lead_ratio, 1.0 / 3.0, 1e-12);
  EXPECT_EQ(r.shape.lead_ratio_review, true);

  struct Case {
    double leads, workers;
    std::optional<double> ratio;
    // Four workers to one lead is the exact limit and raises no flag. Zero workers give no ratio,
    // yet the flag is set, since 0 < 4.
    bool review;
  } cases[] = {{1, 4, 0.25, false}, {1, 0, std::nullopt, true}};
  for (const auto& c : cases) {
    EventPass p;
    sample_of(p, kSampleT0 - 1000, "[]", "[]", c.leads, c.workers);
    FleetReport s;
    summarize_samples(s, p, day_window(), 30, tree() / "state");
    EXPECT_EQ(s.shape.lead_ratio, c.ratio) << c.workers;
    EXPECT_EQ(s.shape.lead_ratio_review, c.review) << c.workers;
  }
}

TEST(FleetSummary, NoUsableSampleLeavesTheShapeEmptyAndTheStoreUnread) {
  write_file(state_layout::place(tree() / "state", "graph.json"), "not a store");
  EventPass pass;
  sample_of(pass, kSampleT0 - 1000, R"([{"name":"a","rss_mb":1}])", nullptr, 1, 2);
  // The `LL` keeps the product in 64 bits: 40 days are 3456000000 ms, more than a 32-bit int
  // holds.
  sample_of(pass, kSampleT0 - 40LL * 86400000, "[]", "[]", 1, 2);  // outside the window
  FleetReport r;
  summarize_samples(r, pass, day_window(), 30, tree() / "state");
  EXPECT_TRUE(r.holders.empty());
  EXPECT_TRUE(r.stages.empty());
  EXPECT_EQ(r.shape.reason, "no machine_sample rows in this window");
  EXPECT_FALSE(r.shape.merges);
  EXPECT_FALSE(r.shape.leads_median);
}

TEST(FleetSummary, AStoreThatCannotBeOpenedLeavesMergesNull) {
  // A file is present at the legacy path, so this is not the "no store" case that counts as 0
  // merges; the failed open has to come out as none.
  write_file(state_layout::place(tree() / "state", "graph.json"), "not a store");
  EventPass pass;
  sample_of(pass, kSampleT0 - 1000, "[]", "[]", 1, 2);
  FleetReport r;
  summarize_samples(r, pass, day_window(), 30, tree() / "state");
  EXPECT_FALSE(r.shape.merges);
  // Worker seats come from the samples alone and are reported even so; only the rate, which needs
  // both, stays unset.
  EXPECT_EQ(r.shape.worker_seats_mean, 2.0);
  EXPECT_FALSE(r.shape.merges_per_worker_seat_day);
}

TEST(FleetSummary, MergesInTheWindowPerWorkerSeatAndDay) {
  const fs::path graph = state_layout::place(tree() / "state", "graph.json");
  graph_store::Rows rows;
  auto node = [&](const char* id, const char* extra) {
    Json n = json_text::parse(std::string(R"({"id":")") + id + R"(","title":"t")" + extra + "}").value();
    rows.push_back(n);
  };
  // The first three count: m1 by its merge time, m2 by a merge time without a status, m3 by its
  // completion time. Of the rest, "old" lies before the window, "done" has no sign of a merge and
  // "bare" has no time to place it by.
  node("m1", R"(,"merge_status":"merged","merged_at":"2026-12-30T10:00:00Z")");
  node("m2", R"(,"merged_at":"2026-12-20T10:00:00.5")");  // no zone: read as UTC
  node("m3", R"(,"merge_status":"merged","completed_at":"2026-12-30T23:00:00Z")");
  node("old", R"(,"merge_status":"merged","merged_at":"2026-10-01T10:00:00Z")");
  node("done", R"(,"completed_at":"2026-12-30T10:00:00Z")");
  node("bare", R"(,"merge_status":"merged")");
  graph_test::seed_at(graph, rows);
  EventPass pass;
  sample_of(pass, kSampleT0 - 2000, "[]", "[]", 1, 1);
  sample_of(pass, kSampleT0 - 1000, "[]", "[]", 1, 3);
  FleetReport r;
  summarize_samples(r, pass, day_window(), 30, tree() / "state");
  EXPECT_EQ(r.shape.merges, 3u);
  EXPECT_EQ(r.shape.worker_seats_mean, 2.0);
  ASSERT_TRUE(r.shape.merges_per_worker_seat_day);
  // Seats average (1 + 3) / 2 = 2, so 3 merges over 30 days give 3 / 30 / 2 = 0.05.
  EXPECT_NEAR(*r.shape.merges_per_worker_seat_day, 0.05, 1e-12);
}

}  // namespace
}  // namespace jiv::fleet_load
