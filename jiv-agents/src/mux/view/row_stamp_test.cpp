/*
 * Exercises name matching, the life of an armed stamp, its painting and the no-pane texts. Times
 * are offsets from one fixed instant, so no test waits or reads the clock.
 */
#include "mux/view/row_stamp.h"

#include <gtest/gtest.h>

namespace jiv::client {
namespace {

using namespace std::chrono_literals;
const StampClock::time_point t0{};

TEST(RowStamp, NamingTable) {
  // "alpha-x" names "alpha" because a hyphen ends a name. The "é" and "—" cases need the whole
  // character before the name decoded: the first is a letter and blocks the match, the second is
  // punctuation and allows it.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"stop alpha: failed", "alpha", true},  {"alpha2 stopped", "alpha", false}, {"alpha-x stopped", "alpha", true},
      {"stopped alpha", "alpha", true},       {"stopped alpha…", "alpha", false}, {"xalpha alpha", "alpha", false},
      {"éalpha", "alpha", false},             {"—alpha:", "alpha", true},         {"beta", "alpha", false},
  };
  for (const auto& [notice, agent, want] : cases) EXPECT_EQ(notice_names_row(notice, agent), want) << notice;
}

TEST(RowStamp, ArmedStampResolvesOnceWithinItsMinute) {
  RowStamps s;
  s.arm("alpha", t0);
  s.resolve("beta stopped", t0 + 1s);
  EXPECT_TRUE(s.armed) << "a notice about another row leaves it armed";
  s.resolve("stop alpha: failed", t0 + 2s);
  ASSERT_TRUE(s.stamp);
  EXPECT_TRUE(s.stamp->failed);
  EXPECT_EQ(s.stamp->text, "stop alpha: failed");
  // The 8 seconds run from the notice at 2 seconds, not from the arming.
  EXPECT_EQ(s.stamp->until, t0 + 10s);
  EXPECT_FALSE(s.armed);

  RowStamps late;
  late.arm("alpha", t0);
  // One second past the lapse, even a notice that names the agent only clears the slot.
  late.resolve("alpha stopped", t0 + 61s);
  EXPECT_FALSE(late.armed);
  EXPECT_FALSE(late.stamp);

  RowStamps ok;
  ok.arm("alpha", t0);
  ok.resolve("alpha stopped", t0 + 1s);
  ASSERT_TRUE(ok.stamp);
  EXPECT_FALSE(ok.stamp->failed);
}

TEST(RowStamp, PaintedRightAlignedAndCutKeepingTheGlyph) {
  proto::Frame g;
  g.rows = 2;
  g.cols = 20;
  g.cells.assign(40, proto::Cell{});
  paint_row_stamp(g, 1, 20, std::make_pair(false, std::string("a long notice text here")));
  std::u32string row;
  // Row 1 of a 20-column grid starts at cell 20.
  for (int c = 0; c < 20; ++c) row.push_back(g.cells[20 + c].c);
  // Of the 16 columns the mark and its space take 2, which leaves 14 characters of the notice, the
  // last one a space.
  EXPECT_EQ(row, U"    ✓ a long notice ") << "16 columns kept, ending at the edge";
  EXPECT_TRUE(g.cells[20 + 4].flags & proto::cell_flags::inverse);
  proto::Frame before = g;
  paint_row_stamp(g, 0, 20, std::nullopt);
  EXPECT_EQ(g, before);
}

TEST(RowStamp, NoPaneTexts) {
  proto::AgentRow r;
  r.name = "w1";
  EXPECT_EQ(no_pane_notice(r, 100), "agent has no pane here");
  r.no_pane_reason = proto::AgentNoPaneReason::missing_harness;
  EXPECT_EQ(no_pane_notice(r, 100), "worker w1 has no pane here: no harness recorded");
  r.no_pane_reason = proto::AgentNoPaneReason::liveness_unmeasured;
  r.liveness_measured_at = 90;
  EXPECT_EQ(no_pane_notice(r, 100),
            "worker w1 has no pane here: liveness reading is absent (neither confirmed dead nor confirmed live; last "
            "probe 10s ago); run jiv agents peek w1 to see before resuming");
  // A probe 100 seconds ahead of now must read as 0.
  r.liveness_measured_at = 200;
  EXPECT_NE(no_pane_notice(r, 100).find("last probe 0s ago"), std::string::npos);
}

}  // namespace
}  // namespace jiv::client
