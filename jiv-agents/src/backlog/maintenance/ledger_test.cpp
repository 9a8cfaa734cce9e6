/*
 * Drives the budget checkpoint with a clock that the tests advance themselves, so overruns happen
 * without waiting. One test covers the rounding and the remaining time, one an overrun with JSON
 * output and no history path, and one an overrun with text output and a history file that is read
 * back.
 */
#include "backlog/maintenance/ledger.h"
#include "backlog/maintenance/testing/captured_out.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

using Captured = testing::CapturedOut;

// A pass whose clock is moved by hand.
Pass hand_clock_pass(Captured& cap, Flags flags, MonoClock::time_point& clock, int budget_s) {
  Pass p;
  // Captured by reference, so a later `clock +=` in the test is what the next enter() reads; the
  // clock variable must outlive the pass.
  p.now = [&clock] { return clock; };
  p.started = clock;
  p.deadline = clock + std::chrono::seconds(budget_s);
  p.out = cap.out();
  p.flags = flags;
  return p;
}

TEST(PassLedger, TextsOfElapsedAndRemaining) {
  // 299.96 becomes 2999.6, rounds to 3000 and prints as 300.0, with the decimal kept.
  EXPECT_EQ(seconds_text(round_tenth(299.96)), "300.0");
  EXPECT_EQ(seconds_text(round_tenth(0.04)), "0.0");
  // 3012.5 lies halfway and rounds up to 3013.
  EXPECT_EQ(seconds_text(round_tenth(301.25)), "301.3");
  const auto t = MonoClock::now();
  EXPECT_EQ(Budget::remaining(std::nullopt, t), std::nullopt);
  EXPECT_EQ(Budget::remaining(t - std::chrono::seconds(1), t), 0.0);
  EXPECT_DOUBLE_EQ(*Budget::remaining(t + std::chrono::milliseconds(2500), t), 2.5);
}

TEST(PassLedger, OverrunStopsWithThePartialReceipt) {
  auto clock = MonoClock::now();
  Captured cap;
  Flags flags;
  flags.json = true;
  flags.no_validity = true;
  Pass pass = hand_clock_pass(cap, flags, clock, 1);
  EXPECT_FALSE(pass.enter("rescope"));
  pass.done("rescope", 0);
  clock += std::chrono::seconds(1);
  EXPECT_FALSE(pass.enter("temp-leaks"));  // exactly at the deadline still passes
  pass.done("temp-leaks", 2);
  pass.done("now-cap", "0");
  // The clock now stands 1.25 s after the start with a budget of 1 s, which is reported as 1.3.
  clock += std::chrono::milliseconds(250);
  EXPECT_TRUE(pass.enter("apply"));
  // The total is 13 rather than 14 because no_validity is set.
  EXPECT_EQ(cap.errs, (std::vector<std::string>{
                          "warning: maintain health-history append failed: no state directory resolves",
                          "budget exceeded in leg 'apply' after 1.3s; 3/13 legs completed; results partial"}));
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0],
            "{\n  \"complete\": false,\n  \"incomplete_leg\": \"apply\",\n  \"duration_s\": 1.3,\n"
            "  \"legs_completed\": {\n    \"rescope\": \"0\",\n    \"temp-leaks\": \"2\",\n    \"now-cap\": \"0\"\n  }\n}");
}

TEST(PassLedger, TextOverrunAndTheHistoryEntry) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "maint-ledger";
  // History is appended and the test reads the first line, so a file left by an earlier run would
  // hide the new record.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto clock = MonoClock::now();
  Captured cap;
  Flags flags;
  flags.apply = true;
  Pass pass = hand_clock_pass(cap, flags, clock, 5);
  pass.history_path = dir / "health-history.jsonl";
  // Thirteen finished legs leave just validity out of the planned 14.
  for (int i = 0; i < 13; ++i) pass.done("leg" + std::to_string(i), static_cast<std::size_t>(i));
  clock += std::chrono::seconds(6);
  EXPECT_TRUE(pass.enter("validity"));
  EXPECT_EQ(cap.errs, std::vector<std::string>{"budget exceeded in leg 'validity' after 6.0s; 13/14 legs completed; results partial"});
  // Thirteen leg lines and the closing line.
  ASSERT_EQ(cap.lines.size(), 14u);
  EXPECT_EQ(cap.lines[0], "  leg0: 0");
  EXPECT_EQ(cap.lines[13], "results partial: the remaining legs never ran; re-run to finish");
  std::ifstream in(pass.history_path->string());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const Json record = Json::parse(line);
  EXPECT_EQ(record["scope"], "maintain");
  // The stored record nests the whole entry under "report", next to its own scope.
  EXPECT_EQ(record["report"].dump(),
            R"({"scope":"maintain","applied":true,"complete":false,"incomplete_leg":"validity","duration_s":6.0})");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jiv::backlog::maintenance
