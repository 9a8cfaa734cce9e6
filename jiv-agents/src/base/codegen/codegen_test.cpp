#include "base/codegen/codegen.h"

#include <gtest/gtest.h>

namespace {

TEST(CppLiteral, EscapesWhatCouldEndOrBendTheLiteral) {
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain", R"(std::string_view("plain", 5))"},
      {"", R"(std::string_view("", 0))"},
      {"a\"b\\c", R"(std::string_view("a\042b\134c", 5))"},
      // "??=" would be a trigraph in older dialects; a digit after an escape must not extend it.
      {"?\?=", R"(std::string_view("\077\077=", 3))"},
      {std::string_view("\n1\0x", 4), R"(std::string_view("\0121\000x", 4))"},
      {"\xc3\xa9", R"(std::string_view("\303\251", 2))"},
  };
  for (const auto& c : cases) EXPECT_EQ(jiv::codegen::cpp_literal(c.in), c.out) << c.in;
}

}  // namespace
