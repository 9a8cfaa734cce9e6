#include "base/json_text/json_text.h"

#include <gtest/gtest.h>

namespace jt = jiv::json_text;

TEST(JsonText, PythonFormsKeepOrderAndNumberKinds) {
  auto v = jt::parse(R"({"b":1,"a":[2.0,5,{"x":null}],"s":"é\n","e":{},"l":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jt::python_dumps(*v), R"({"b": 1, "a": [2.0, 5, {"x": null}], "s": "\u00e9\n", "e": {}, "l": []})");
  EXPECT_EQ(jt::compact_dumps(*v), R"({"b":1,"a":[2.0,5,{"x":null}],"s":"\u00e9\n","e":{},"l":[]})");
  EXPECT_EQ(jt::compact_dumps(*v, false), "{\"b\":1,\"a\":[2.0,5,{\"x\":null}],\"s\":\"é\\n\",\"e\":{},\"l\":[]}");
}

TEST(JsonText, IndentedMatchesPythonIndent) {
  auto v = jt::parse(R"({"a":[1,2],"b":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jt::indented_dumps(*v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(JsonText, EscapesDelAndAstralAsPythonDoes) {
  EXPECT_EQ(jt::quote("\x7f"), "\"\\u007f\"");
  EXPECT_EQ(jt::quote("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\"");
}

TEST(JsonText, ParseRejectsTrailingGarbage) {
  std::string err;
  EXPECT_FALSE(jt::parse("{} x", &err));
  EXPECT_FALSE(err.empty());
}
