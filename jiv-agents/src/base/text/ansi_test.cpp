/*
 * Runs strip_ansi over a table of inputs and expected outputs, printing the input when one fails.
 */
#include "base/text/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jiv::text {
namespace {

TEST(StripAnsi, SequencesEndAtTheirFirstLetter) {
  struct Case {
    std::string in, out;
  };
  // The title case shows the rule's limit: the t of "title" ends the sequence, so "itle" stays.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"\x1b[1;32mok\x1b[m done", "ok done"},
      {"x\x1b[", "x"},  // an unfinished sequence takes the rest
      {"\x1b]0;title\x07\x1b[1mok", "itle\aok"},
      {"keeps \x07 bell and \t tab", "keeps \x07 bell and \t tab"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace jiv::text
