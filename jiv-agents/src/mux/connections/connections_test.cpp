/*
 * Checks that expand_tilde replaces a leading "~" only when it stands alone or before a slash and
 * a home is known.
 */
#include "mux/connections/connections.h"

#include <gtest/gtest.h>

namespace jiv::connections_view {
namespace {

TEST(ExpandTilde, Cases) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string want;
  };
  // The last case has a byte in the home that is not UTF-8, which comes out as U+FFFD.
  const Case cases[] = {
      {"~", "/h", "/h"},          {"~/a/b", "/h", "/h/a/b"},
      {"~//a", "/h", "/h/a"},     {"~user/a", "/h", "~user/a"},
      {"/abs/~", "/h", "/abs/~"}, {"~/a", std::nullopt, "~/a"},
      {"~", std::nullopt, "~"},   {"~/x", std::string("/h\xff"), "/h\xef\xbf\xbd/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.path, c.home), c.want) << c.path;
}

}  // namespace
}  // namespace jiv::connections_view
