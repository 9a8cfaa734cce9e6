#include "base/json_text/strict.h"

#include <gtest/gtest.h>

namespace jiv::json_text {
namespace {

TEST(StrictParse, DuplicatesAndTrailingText) {
  struct Case {
    const char* text;
    const char* want;  // the value re-dumped, or the error
  };
  const Case cases[] = {
      {R"( {"a":1,"b":[1,{"a":2}]} )", R"({"a":1,"b":[1,{"a":2}]})"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":{\"b\":1,\n\"b\":2}}", "duplicate field `b` at line 2 column 3"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":1}{})", "trailing characters at line 1 column 8"},
      {"5 ", "5"},
      {"5 x", "trailing characters at line 1 column 3"},
      {"[1]\n\t", "[1]"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r ? r->value.dump() : r.error().message(), c.want) << c.text;
  }
  EXPECT_FALSE(parse_strict("").has_value());
  EXPECT_FALSE(parse_strict("{").has_value());
}

TEST(StrictParse, FoundWords) {
  EXPECT_EQ(found_word(Json::parse(R"("x")")), "string \"x\"");
  EXPECT_EQ(found_word(Json::parse("-3")), "integer `-3`");
  EXPECT_EQ(found_word(Json::parse("2.5")), "floating point `2.5`");
  EXPECT_EQ(found_word(Json::parse("true")), "boolean `true`");
  EXPECT_EQ(found_word(Json::parse("null")), "null");
  EXPECT_EQ(found_word(Json::parse("[]")), "sequence");
  EXPECT_EQ(found_word(Json::parse("{}")), "map");
}

}  // namespace
}  // namespace jiv::json_text
