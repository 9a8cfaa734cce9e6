/*
 * Checks that the set reports a text as new only the first time it comes, and that its answers
 * survive regrowing. The first test cuts lines out of two separate buffers, so equal bytes at
 * different addresses must count as one line. The second inserts 5000 lines from three reserved
 * sizes, then offers each again.
 */
#include "fleet/load/internal/line_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jiv::fleet_load::internal {
namespace {

// A line is met once by its bytes, wherever they are held.
TEST(FleetLineSet, MeetsEachTextOnce) {
  const std::string first = "{\"a\":1}\nab\nabc\n\n", second = "ab\n{\"a\":1}\nabc \n\n";
  const auto line = [](const std::string& text, std::size_t at, std::size_t n) {
    return std::string_view(text).substr(at, n);
  };
  LineSet set;
  struct Step {
    std::string_view line;
    bool fresh;
  };
  // The empty line counts as a line too, and a prefix or a trailing space makes a new one: "ab",
  // "abc", "abc " and "a" are all distinct.
  const std::vector<Step> steps{
      {line(first, 0, 7), true},  {line(first, 8, 2), true},   {line(first, 11, 3), true},
      {line(first, 15, 0), true}, {line(second, 0, 2), false}, {line(second, 3, 7), false},
      {line(second, 11, 4), true}, {line(second, 16, 0), false}, {line(first, 8, 1), true},
  };
  for (const Step& s : steps) EXPECT_EQ(set.insert(s.line), s.fresh) << "[" << s.line << "]";
  EXPECT_EQ(set.size(), 6u);
}

// Growing past its room, reserved or not, keeps every line it held.
TEST(FleetLineSet, KeepsItsLinesAcrossGrowth) {
  // The set keeps views into these strings, so the vector is filled before the first insert and
  // left alone while a set lives.
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) lines.push_back("line " + std::to_string(i));
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{100}, std::size_t{5000}}) {
    LineSet set;
    set.reserve(reserved);
    for (const auto& l : lines) EXPECT_TRUE(set.insert(l)) << l;
    // A temporary copy will do here: a line already held is refused, so no view of the copy is
    // kept.
    for (const auto& l : lines) EXPECT_FALSE(set.insert(std::string(l))) << l;
    EXPECT_EQ(set.size(), lines.size());
  }
}

}  // namespace
}  // namespace jiv::fleet_load::internal
