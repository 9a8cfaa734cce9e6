/*
 * Pins both decoders with literal inputs, among them the malformed escapes that must give no
 * result instead of a partial one.
 */
#include "web/attention_api/query_string.h"

#include <gtest/gtest.h>

namespace jiv::attention_api {
namespace {

TEST(QueryString, PairsDecodeAsAFormEncodesThem) {
  struct Case {
    const char* query;
    std::optional<QueryPairs> want;
  };
  // In "k+x=%41+b%2B%2b" the literal '+' turns into a space while the encoded ones stay plus
  // signs, giving "k x" and "A b++".
  const std::vector<Case> cases = {
      {"", QueryPairs{}},
      {"a=1&b=2", QueryPairs{{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", QueryPairs{{"a", "1"}, {"a", "2"}}},
      {"&&a&", QueryPairs{{"a", ""}}},
      {"a=", QueryPairs{{"a", ""}}},
      {"=v", QueryPairs{{"", "v"}}},
      {"k+x=%41+b%2B%2b", QueryPairs{{"k x", "A b++"}}},
      {"a=b=c", QueryPairs{{"a", "b=c"}}},
      {"q=%E2%9C%93", QueryPairs{{"q", "\xE2\x9C\x93"}}},
      {"a=%4", std::nullopt},
      {"a=%", std::nullopt},
      {"a=%zz&b=1", std::nullopt},
      {"%g1=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(decode_query_pairs(c.query), c.want);
  }
}

// The flag changes how a literal '+' is read; escapes decode the same either way.
TEST(QueryString, APathSegmentKeepsItsPlusSigns) {
  EXPECT_EQ(percent_decode("a+b%20c", false), "a+b c");
  EXPECT_EQ(percent_decode("a+b%20c", true), "a b c");
  EXPECT_EQ(percent_decode("%41%4a%4A", false), "AJJ");
  EXPECT_EQ(percent_decode("end%2", false), std::nullopt);
}

}  // namespace
}  // namespace jiv::attention_api
