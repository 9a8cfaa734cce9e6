#include "mux/feed/detail.h"

#include <gtest/gtest.h>

namespace jiv::client::feed_detail {
namespace {

TEST(FeedDetailInfoRow, OnlyAPresentNonEmptyValueMakesARow) {
  std::vector<popup::PopupRow> rows;
  info_row(rows, "absent", std::nullopt);
  info_row(rows, "empty", std::string());
  info_row(rows, "node", std::string("n-7"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], popup::PopupRow(popup::Legend{"node", "n-7"}));
}

}  // namespace
}  // namespace jiv::client::feed_detail
