/*
 * Counts the values parse_json_pages finds in each stream, or expects a refusal, then looks inside
 * two pages.
 */
#include "loopcheck/coverage/json_pages.h"

#include <gtest/gtest.h>

namespace jiv::loopcheck::coverage {
namespace {

TEST(JsonPages, Streams) {
  struct Case {
    std::string text;
    int pages;  // -1: refused
  };
  // Brackets and escaped quotes inside strings must not end a page; "[1][2" is refused whole
  // although its first page is good.
  const Case cases[] = {
      {"", 0},
      {"[]", 1},
      {"[{\"a\":\"]\"}][{\"b\":\"\\\"[\"}]", 2},
      {"[1]\n[2]\n", 2},
      {"[1][2", -1},
      {"[1]garbage", -1},
      {"[1] 3 \"x\"", 3},
      {"[1,]", -1},
  };
  for (const Case& c : cases) {
    auto got = parse_json_pages(c.text);
    if (c.pages < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(static_cast<int>(got->size()), c.pages) << c.text;
    }
  }
  // A count alone would miss pages swapped or cut at the wrong bracket.
  auto two = parse_json_pages("[{\"a\":\"]\"}][{\"b\":2}]");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0][0]["a"], "]");
  EXPECT_EQ((*two)[1][0]["b"], 2);
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
