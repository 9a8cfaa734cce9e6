/*
 * Exercises the daily trigger against a throwaway home whose environment points each reclaim root
 * into the test tree. One test runs a real applied pass and reads the journal rows back; the other
 * fixes the clock and moves only the receipt's modification time. Home must exist before any
 * reclaim call, because the roots are looked up in the environment at call time.
 */
#include "home/reclaim/daily.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/reclaim/reclaim.h"
#include "journal/event_store/journal_text.h"

namespace jiv::reclaim {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono;

struct Home {
  fs::path agents = t::tree() / "root" / "agents";
  fs::path state = t::tree() / "reclaim-root";
  // Initialised after state, whose path it copies into the environment, so the members must keep
  // this order.
  t::EnvScope env{{{"HOME", (t::tree() / "home").string()},
                   {"JIV_RECLAIM_TEMP_ROOT", (t::tree() / "tmp").string()},
                   {"JIV_RECLAIM_STATE_ROOT", state.string()},
                   {"CODEX_HOME", (t::tree() / "codex").string()},
                   {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "cfg/settings.json").string()},
                   {"PATH", "/usr/bin:/bin"}}};
  Home() {
    fs::create_directories(agents);
    fs::create_directories(t::tree() / "tmp");
  }
  std::vector<json_text::Json> sweeps(const fs::path& journal) const {
    std::vector<json_text::Json> out;
    std::string text = event_store::journal_text(journal, {"reclaim_sweep"});
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // For a last row without a newline, nl is npos and the huge length is clamped by substr, so
      // the row is still parsed before the loop breaks.
      auto row = json_text::parse(text.substr(start, nl - start));
      if (row && (*row)["type"] == "reclaim_sweep") out.push_back(*row);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
};

// Sets access and modification time alike, with nanoseconds, so a half-second age survives. A
// failed assertion here returns only from this helper, not from the test that called it.
void set_mtime(const fs::path& p, system_clock::time_point when) {
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(DailyReclaim, RunsWhenTheReceiptIsMissingAndJournalsTheSummary) {
  Home h;
  const fs::path receipt = h.state / "reclaim/last-run.json";
  ASSERT_EQ(receipt_path(h.agents), receipt) << "the named reclaim state root decides";
  maybe_run_daily(h.agents);
  EXPECT_TRUE(fs::exists(receipt));
  auto rows = h.sweeps(h.agents / "events.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["source"], "loop");
  const auto& data = rows[0]["data"];
  std::vector<std::string> keys;
  for (const auto& [k, _] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "total_bytes", "lane_count", "top_lane", "top_lane_bytes"}));
  EXPECT_EQ(data["applied"], true);
  // compute_lanes returns an entry for each lane even when it found nothing, so the count is
  // twelve on an empty home.
  EXPECT_EQ(data["lane_count"], 12);
  EXPECT_TRUE(data["top_lane"].is_null()) << data.dump();
  EXPECT_EQ(data["top_lane_bytes"], 0);
  EXPECT_EQ(h.sweeps(h.agents.parent_path() / "events.jsonl").size(), 1u) << "copied to the parent's journal";

  // Just written: the next job does nothing.
  maybe_run_daily(h.agents);
  EXPECT_EQ(h.sweeps(h.agents / "events.jsonl").size(), 1u);
}

TEST(DailyReclaim, DueByTheReceiptsAge) {
  Home h;
  const fs::path receipt = h.state / "reclaim/last-run.json";
  t::write_file(receipt, "{}\n");
  const auto now = system_clock::time_point(seconds(1'900'000'000));
  time_text::testing::FixedClock clock(now);
  // An age of 86400.5 seconds truncates to 86400, which is not above the limit, while 86401 is.
  // The negative age dates the receipt a minute ahead of the fixed clock, which counts as due.
  struct Case {
    nanoseconds age;
    bool due;
  } cases[] = {
      {seconds(86400) + milliseconds(500), false},
      {seconds(86401), true},
      {seconds(10), false},
      {-seconds(60), true},
  };
  for (const auto& c : cases) {
    set_mtime(receipt, now - duration_cast<system_clock::duration>(c.age));
    EXPECT_EQ(daily_due(h.agents), c.due) << c.age.count();
  }
  fs::remove(receipt);
  EXPECT_TRUE(daily_due(h.agents));
}

}  // namespace
}  // namespace jiv::reclaim
