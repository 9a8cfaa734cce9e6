/*
 * Checks the exact text of both meters with tables of edge values, including a share above 100 and
 * a start later than now.
 */
#include "mux/view/row_meter.h"

#include <gtest/gtest.h>

namespace jiv::client::row_meter {
namespace {

TEST(RowMeter, ContextBarFillsInEighthsAndCapsTheShare) {
  struct Case {
    uint8_t pct;
    uint16_t width;
    std::string want;
  };
  // 42% of 3 cells is (1008 + 99) / 100 = 11 eighths, one full block and three eighths.
  const Case cases[] = {
      {0, 3, "    0%"},     {100, 3, "███ 100%"}, {150, 2, "██ 100%"},
      {50, 3, "█▌  50%"},   {1, 8, "▏        1%"}, {42, 3, "█▍  42%"},
      {42, 0, " 42%"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx_meter_text(c.pct, c.width), c.want) << int(c.pct) << " " << c.width;
}

TEST(RowMeter, UpCellPicksTheLargestUnit) {
  EXPECT_EQ(up_cell(std::nullopt, 100), "-");
  EXPECT_EQ(up_cell(100, 50), "0s") << "a start in the future";
  EXPECT_EQ(up_cell(0, 59), "59s");
  EXPECT_EQ(up_cell(0, 60), "1m");
  EXPECT_EQ(up_cell(0, 3599), "59m");
  EXPECT_EQ(up_cell(0, 3600), "1h");
  EXPECT_EQ(up_cell(0, 86399), "23h");
  // 90000 seconds are 25 hours; the remainder is dropped.
  EXPECT_EQ(up_cell(0, 90000), "1d");
}

}  // namespace
}  // namespace jiv::client::row_meter
