#include <gtest/gtest.h>

#include <sys/time.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The hour under way is left out of the curve, so the fixtures sit in whole
// hours before the report's "now".
const TimePoint kNow = *time_text::parse_rfc3339("2026-12-31T12:30:00Z");

std::string watch_tick(const std::string& ts, double load) {
  return R"({"ts":")" + ts + R"(","type":"control_plane_tick","data":{"arm":"machine_watch","detail":"machine 50% of band 80% (4 of 8 cores) -> ok; load_15m )" +
         std::to_string(load) + R"(, 2 runnable of 300 processes"}})" "\n";
}

Inputs inputs_at(const fs::path& root) {
  Inputs in;
  in.home = root / "agents";
  in.state_dir = root;
  in.roots.claude_projects = root / "projects";
  in.roots.bus_log = root / "bus" / "messages.jsonl";
  in.roots.codex_sessions = root / "codex";
  in.days = 2;
  in.now = kNow;
  in.ram_probe = [] { return std::optional<double>(16.0); };
  in.swap_probe = [] { return std::optional<double>(); };
  return in;
}

TEST(FleetAnalyze, TheTranscriptFoldsResultsThroughItsSeam) {
  const fs::path root = tree() / "state";
  write_file(root / "agents" / "events.jsonl",
             watch_tick("2026-12-31T10:00:00Z", 2.0) + watch_tick("2026-12-31T10:20:00Z", 5.0));
  struct Case {
    const char* name;
    std::uint64_t pending_files, pending_bytes;
    bool fails;
    std::string threshold_reason;
  } cases[] = {
      {"one byte unread", 1, 1, false, "backfill incomplete: 1 file(s), 1 bytes unread; rerun with --backfill"},
      {"files pending alone", 4, 0, false, "25th percentile of the load_15m at 2 slowdown turns with a reading"},
      {"a failed fold", 0, 0, true, "0 slowdown turns with a reading, 2 needed"},
  };
  for (const auto& c : cases) {
    Inputs in = inputs_at(root);
    fs::path cache_seen;
    std::optional<std::uint64_t> budget_seen = 7;
    in.read_budget = std::nullopt;
    in.fold = [&](const fs::path& cache, const activity_fold::Roots&, TimePoint, std::uint64_t days,
                  std::optional<std::uint64_t> budget) -> Result<activity_fold::FoldResult, std::string> {
      cache_seen = cache;
      budget_seen = budget;
      EXPECT_EQ(days, 2u);
      if (c.fails) return Err(std::string("lock"));
      activity_fold::FoldResult r;
      r.hours["2026-12-31T10"] = {3, 1, 1, 0, 2};
      r.slowdowns = {{"2026-12-31T10:01:00Z", "s1", "claude", "so slow"}, {"2026-12-31T10:19:00Z", "s2", "codex", "laggy"}};
      r.receipt.files_read = 2;
      r.receipt.pending_files = c.pending_files;
      r.receipt.pending_bytes = c.pending_bytes;
      return r;
    };
    const FleetReport r = analyze(in);
    EXPECT_EQ(cache_seen, root / "fleet" / "activity.json") << c.name;
    EXPECT_EQ(budget_seen, std::nullopt) << c.name;
    EXPECT_EQ(r.threshold_reason, c.threshold_reason) << c.name;
    EXPECT_EQ(r.floor, "2026-12-29T12");
    EXPECT_EQ(r.now.available_ram_gb, 16.0);
    EXPECT_EQ(r.now.reading->load_15m, 5.0);
    ASSERT_EQ(r.hours.size(), 1u) << c.name;
    EXPECT_EQ(r.hours[0].claude, c.fails ? 0u : 3u) << c.name;
    EXPECT_EQ(r.hours[0].load_15m_median, 3.5);
    EXPECT_EQ(r.coverage.fold.pending_files, c.fails ? 0u : c.pending_files) << c.name;
    if (c.pending_bytes > 0) {
      EXPECT_FALSE(r.curve) << c.name;
      EXPECT_EQ(r.cap_reason, c.threshold_reason);
    } else {
      ASSERT_TRUE(r.curve) << c.name;
      EXPECT_EQ((*r.curve)[0].label, "0-9");
    }
    if (!c.fails && c.pending_bytes == 0) {
      EXPECT_EQ(r.threshold, 2.0);
      EXPECT_EQ(r.slowdowns.size(), 2u);
      EXPECT_EQ(r.slowdowns[1].reading->offset_min, 1);
    }
  }
}

TEST(FleetAnalyze, OverRealTranscripts) {
  const fs::path root = tree() / "state";
  write_file(root / "agents" / "events.jsonl",
             watch_tick("2026-12-31T10:00:00Z", 4.0) + watch_tick("2026-12-31T11:00:00Z", 6.0));
  const auto user = [](const std::string& ts, const std::string& text) {
    return R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":")" + text + R"("}})" "\n";
  };
  const fs::path transcript = root / "projects" / "p" / "sess-1.jsonl";
  write_file(transcript, user("2026-12-31T10:05:00Z", "everything is so slow today") +
                             user("2026-12-31T11:02:00Z", "the machine is sluggish again") +
                             user("2026-12-31T11:03:00Z", "fine now"));
  const std::int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count() - 600;
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(transcript.c_str(), tv), 0);
  Inputs in = inputs_at(root);
  const FleetReport r = analyze(in);
  EXPECT_GE(r.coverage.fold.files_read, 1u);
  ASSERT_EQ(r.slowdowns.size(), 2u);
  EXPECT_EQ(r.slowdowns[0].session, "sess-1");
  EXPECT_EQ(r.slowdowns[0].reading->load_15m, 4.0);
  EXPECT_EQ(r.slowdowns[1].reading->offset_min, -2);
  EXPECT_EQ(r.threshold, 4.0);
  ASSERT_FALSE(r.hours.empty());
  EXPECT_EQ(r.hours[0].hour, "2026-12-31T10");
  EXPECT_EQ(r.hours[0].claude, 1u);
  EXPECT_TRUE(fs::exists(root / "fleet" / "activity.json"));
}

}  // namespace
}  // namespace jiv::fleet_load
