/*
 * Checks the line splitter on a table of texts, comparing whole vectors so the number of lines
 * counts too.
 */
#include "base/text/lines.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::text {
namespace {

TEST(Lines, SplitAtLineFeedsDroppingACarriageReturn) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string text;
    V lines;
  };
  // The \r inside "b\rc" stays, since only one ending a line is dropped.
  for (const Case& c : std::vector<Case>{{"", {""}},
                                         {"a", {"a"}},
                                         {"a\n", {"a", ""}},
                                         {"a\r\nb\rc\n\r\n", {"a", "b\rc", "", ""}},
                                         {"\n\n", {"", "", ""}}})
    EXPECT_EQ(lines_dropping_cr(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace jiv::text
