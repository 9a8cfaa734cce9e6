/*
 * Pins the exact text `posix_quote` produces, including input that needs no quoting.
 */
#include "base/shell_quote/shell_quote.h"

#include <gtest/gtest.h>

namespace jiv::shell_quote {
namespace {

TEST(PosixQuote, EveryWordIsSingleQuotedWithInnerQuotesClosedAndReopened) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `x` \"q\" \\", "'$HOME `x` \"q\" \\'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix_quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace jiv::shell_quote
