/*
 * Checks the line splitter, the raw-text filters and the slash stripping, with Occurrences run
 * through the splitter as its in-order calls require.
 */
#include "loopcheck/coverage/journal_lines.h"

#include <gtest/gtest.h>

namespace jiv::loopcheck::coverage::journal_lines {
namespace {

// Gives one digit per line, "1" where the line holds the needle.
std::string holding(std::string_view text, std::string_view needle) {
  Occurrences occ(text, needle);
  std::string out;
  for_each_line(text, [&](std::string_view line) { out += occ.in(line) ? '1' : '0'; });
  return out;
}

TEST(JournalLines, OccurrencesByLine) {
  // The hits are at offsets 0, 5 and 8, one in each of the first three lines.
  EXPECT_EQ(holding("abc\nxab\nab\n\nb", "ab"), "11100");
  // The hit spans offsets 4 to 6, but its line ends at 5 once the "\r" is cut.
  EXPECT_EQ(holding("a\r\nab\r\n", "b\r"), "000") << "a needle reaching into the line end is not in the line";
  EXPECT_EQ(holding("aaa\naa", "aa"), "11");
  EXPECT_EQ(holding("x\ny", ""), "00");
  EXPECT_EQ(holding("a\nb\nab", "a\nb"), "000") << "no line holds a line end";
}

TEST(JournalLines, Lines) {
  std::vector<std::string> lines;
  for_each_line("a\r\n\nb\r", [&](std::string_view l) { lines.emplace_back(l); });
  // The blank line is kept, and the last line needs no newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(may_be_in_scope(R"({"b":"\u0041"})", "", "H")) << "an escape may spell the head";
  EXPECT_FALSE(may_be_in_scope(R"({"b":"x"})", "feat", "H"));
  EXPECT_TRUE(may_be_in_scope(R"({"b":"feat"})", "feat", "H"));
  EXPECT_FALSE(may_be_in_scope(R"({"b":"x"})", "", ""));
  EXPECT_EQ(strip_slashes("//a/b"), "a/b");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage::journal_lines
