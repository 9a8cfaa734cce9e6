// The board scope's text forms: the parse of a latched or configured list, and
// the words that describe a scope.

#include "mux/settings/board_scope.h"

#include <gtest/gtest.h>

namespace jiv::backlog_view {
namespace {

TEST(BoardScope, ParseAndDescribe) {
  EXPECT_EQ(parse_board_scope(" all "), BoardScope{});
  EXPECT_EQ(parse_board_scope("b, a,,a ,"), (BoardScope{false, {"a", "b"}}));
  EXPECT_EQ(parse_board_scope(""), (BoardScope{false, {}}));
  EXPECT_EQ(parse_board_scope("All"), (BoardScope{false, {"All"}})) << "only the exact word means every project";
  EXPECT_EQ(BoardScope{}.describe(), "all projects");
  EXPECT_EQ((BoardScope{false, {}}).describe(), "unscoped cards only (the scope names no project)");
  EXPECT_EQ((BoardScope{false, {"web", "api"}}).describe(), "api, web + unscoped");
}

}  // namespace
}  // namespace jiv::backlog_view
