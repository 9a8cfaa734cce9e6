#include "board/backlog_write/backlog_write.h"

#include <gtest/gtest.h>

namespace jiv::backlog_write {
namespace {

using Argv = std::vector<std::string>;

TEST(RankArgv, TheFourMoves) {
  struct Case {
    RankMove move;
    std::optional<std::string> anchor;
    Argv want;
  };
  const std::vector<Case> cases = {
      {RankMove::Before, "ab-99ef", {"backlog", "rank", "ab-12cd", "before", "--before", "ab-99ef", "--operator"}},
      {RankMove::After, "ab-99ef", {"backlog", "rank", "ab-12cd", "after", "--after", "ab-99ef", "--operator"}},
      // The column ends need no anchor, and one given is not passed on.
      {RankMove::Top, "ab-99ef", {"backlog", "rank", "ab-12cd", "top", "--operator"}},
      {RankMove::Bottom, std::nullopt, {"backlog", "rank", "ab-12cd", "bottom", "--operator"}},
  };
  for (const auto& c : cases) {
    auto got = rank_argv("ab-12cd", c.move, c.anchor);
    ASSERT_TRUE(got) << move_word(c.move);
    EXPECT_EQ(*got, c.want) << move_word(c.move);
  }
  // An id that looks like an option or holds a space stays one argument.
  auto odd = rank_argv("a b;rm", RankMove::Top, std::nullopt);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[2], "a b;rm");
}

TEST(RankArgv, AnAnchoredMoveWithoutAnAnchorFails) {
  auto after = rank_argv("ab-12cd", RankMove::After, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "rank after: no anchor card named");
  auto before = rank_argv("ab-12cd", RankMove::Before, std::nullopt);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "rank before: no anchor card named");
}

TEST(LastLine, TableOfOutputs) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"moved ab-12cd to top\n", "moved ab-12cd to top"},
      {"first\n  second  \n\n   \n\t\n", "second"},
      {"first\r\nsecond\r\n", "second"},
      {"first\r\n\r\n", "first"},
      {"only", "only"},
      {"", std::nullopt},
      {"\n\n  \r\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(last_line(text), want) << text;
}

}  // namespace
}  // namespace jiv::backlog_write
