#include "base/json_text/json_text.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cstring>

#include <gtest/gtest.h>

#include "base/json_text/internal/plain_reader.h"

namespace jt = jiv::json_text;
using jt::Json;

TEST(JsonText, PythonFormsKeepOrderAndNumberKinds) {
  auto v = jt::parse(R"({"b":1,"a":[2.0,5,{"x":null}],"s":"é\n","e":{},"l":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jt::python_dumps(*v), R"({"b": 1, "a": [2.0, 5, {"x": null}], "s": "\u00e9\n", "e": {}, "l": []})");
  EXPECT_EQ(jt::compact_dumps(*v), R"({"b":1,"a":[2.0,5,{"x":null}],"s":"\u00e9\n","e":{},"l":[]})");
  EXPECT_EQ(jt::compact_dumps(*v, false), "{\"b\":1,\"a\":[2.0,5,{\"x\":null}],\"s\":\"é\\n\",\"e\":{},\"l\":[]}");
}

// The compact writer prints plain values itself and hands the rest to the
// library: its text must be the library's compact form byte for byte, whatever
// a value holds and with either escaping.
TEST(JsonText, CompactTextIsTheLibrarysCompactForm) {
  Json odd = Json::object();
  odd["quote\"d"] = "a \"b\" \\ c\td\n\x01\x1f\x7f/";
  odd["\xc3\xbcn\xc3\xaf"] = "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80";
  odd["bad"] = std::string("x\xff\xc3y");
  odd[std::string("k\xfe")] = 1;
  odd["floats"] = Json::array({1.0, -0.0, 1e300, 0.1, -2.5e-320, 3.0});
  odd["ints"] =
      Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()});
  odd["nested"] = Json::parse(R"({"a":[[],{},[{"b":null,"c":true,"d":false}]],"e":{},"":""})");
  odd["binary"] = Json::binary({1, 2, 3});
  for (bool ascii : {true, false}) {
    SCOPED_TRACE(ascii);
    for (const auto& [key, value] : odd.items()) {
      SCOPED_TRACE(key);
      EXPECT_EQ(jt::compact_dumps(value, ascii), value.dump(-1, ' ', ascii, Json::error_handler_t::replace));
    }
    EXPECT_EQ(jt::compact_dumps(odd, ascii), odd.dump(-1, ' ', ascii, Json::error_handler_t::replace));
    // Text past ASCII, at the start and after escapes already written: what was there is kept.
    for (const std::string t : {"\xc3\xa9\"", "a\tb \"q\" \\\n\x7f then \xc3\xa9 \x01"}) {
      std::string out = "kept,";
      jt::append_compact_string(out, t, ascii);
      EXPECT_EQ(out, "kept," + Json(t).dump(-1, ' ', ascii, Json::error_handler_t::replace));
    }
  }
}

// ASCII text with bytes to escape is written without the library, in its form:
// every ASCII byte on its own, at the ends and among others, and long mixtures.
TEST(JsonText, AsciiTextToEscapeIsTheLibrarysFormByteForByte) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    texts.push_back(one);
    texts.push_back("ab" + one + "cd" + one);
  }
  std::mt19937 rng(11);
  for (int n = 0; n < 200; ++n) {
    std::string mix(static_cast<size_t>(rng() % 300), ' ');
    for (char& ch : mix) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 0x20 : 0x20 + rng() % 0x60);
    texts.push_back(mix);
  }
  for (bool ascii : {true, false}) {
    for (const std::string& t : texts) {
      std::string out = "kept,";
      jt::append_compact_string(out, t, ascii);
      ASSERT_EQ(out, "kept," + Json(t).dump(-1, ' ', ascii, Json::error_handler_t::replace)) << Json(t).dump();
    }
  }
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

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonText, ParseReadsNestingUpToTheLimitAndRefusesOneLevelMore) {
  ASSERT_EQ(jt::kMaxDepth, 127u);
  auto deepest = jt::parse(nested(jt::kMaxDepth));
  ASSERT_TRUE(deepest);
  // The value is walked (compared, copied, printed) without trouble.
  Json copy = *deepest;
  EXPECT_EQ(copy, *deepest);
  EXPECT_EQ(jt::python_dumps(copy), nested(jt::kMaxDepth));

  struct Case {
    std::string text;
    std::string error;
  };
  std::string objects;
  for (std::size_t i = 0; i < jt::kMaxDepth + 1; ++i) objects += "{\"k\":";
  const Case cases[] = {
      {nested(jt::kMaxDepth + 1), "recursion limit exceeded at line 1 column 128"},
      {objects + "1" + std::string(jt::kMaxDepth + 1, '}'), "recursion limit exceeded at line 1 column 636"},
      // The position counts lines and bytes, and brackets inside strings are text.
      {"{\"a\": \"[[{{\",\n \"b\": " + nested(200), "recursion limit exceeded at line 2 column 133"},
      // A document tens of thousands of levels deep, as a hostile peer would send it.
      {nested(50000, "{\"a\":[", "]}"), "recursion limit exceeded at line 1 column 384"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(jt::parse(c.text, &err)) << c.text.substr(0, 40);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(jt::too_deep_error(c.text), c.error);
  }
}

TEST(JsonText, ASyntaxErrorBeforeTheLimitIsReportedAsSuch) {
  std::string err;
  EXPECT_FALSE(jt::parse("[[x" + nested(300), &err));
  EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
  EXPECT_FALSE(jt::parse(nested(10) + " x", &err));
  EXPECT_NE(err.find("expected end of input"), std::string::npos) << err;
}

TEST(JsonText, ParseGivesTheLibrarysValueOrItsError) {
  std::string deep(70, '[');
  deep += std::string(70, ']');
  const std::string cases[] = {
      R"({"id":"n-1","tags":["a","b"],"n":null,"t":true,"f":false,"e":{},"l":[],"k":{"x":[1,-2,{}]}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ",
      R"("esc \" \\ \/ \b \f \n \r \t end")",
      R"("\u00e9 and \ud83d\ude00")",
      "\"caf\xc3\xa9\"",
      "\"bad \xff byte\"",
      R"([0, -0, 7, -7, 123456789012345678, -123456789012345678])",
      R"([1234567890123456789, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809])",
      R"([2.0, 1e3, -0.5, 5E-1, 1.5e+2])",
      R"({"a":1,"b":2,"a":3})",
      deep,
      "42",
      "\"x\"",
      "null",
      "",
      "   ",
      "{} x",
      "[1,]",
      "{\"a\" 1}",
      "[01]",
      "[-]",
      "tru",
      "nul",
      "\"open",
      "\"tab\there\"",
      "\"\\q\"",
      "[1 2]",
      "{\"a\":1,}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string err;
    auto got = jt::parse(text, &err);
    try {
      auto want = jt::Json::parse(text);
      ASSERT_TRUE(got) << err;
      EXPECT_EQ(got->dump(), want.dump());
      // Number kinds are kept apart: unsigned, signed and float read back as the library reads them.
      std::function<void(const jt::Json&, const jt::Json&)> same_kinds = [&](const jt::Json& a, const jt::Json& b) {
        ASSERT_EQ(a.type(), b.type()) << a.dump();
        if (a.is_structured()) {
          ASSERT_EQ(a.size(), b.size());
          auto i = a.begin();
          for (auto j = b.begin(); j != b.end(); ++i, ++j) same_kinds(*i, *j);
        }
      };
      same_kinds(*got, want);
    } catch (const std::exception& e) {
      EXPECT_FALSE(got) << got->dump();
      EXPECT_EQ(err, e.what());
    }
  }
}

// Decoding with replacement reads what a strict reader refuses only for its
// characters: each lone surrogate escape and each ill-formed UTF-8 sequence is one
// U+FFFD, and the rest of the document reads as it says.
TEST(JsonText, ReplacingDecodingReadsLoneSurrogatesAndStrayBytesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string value;  // the string read, or "" for a text still refused
  };
  const Case cases[] = {
      {R"("\udc00")", fffd},
      {R"("\uDC00")", fffd},
      {R"("\ud800")", fffd},
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\\\udc00")", "\\" + fffd},
      {"\"\xff\"", fffd},
      {"\"a\xc3\"", "a" + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xf0\x9f\x98\"", fffd},
      // What is no JSON text however it is decoded stays refused.
      {std::string("\"a\0b\"", 5), ""},
      {"\"tab\there\"", ""},
      {R"("\ud800\u12")", ""},
      {"\xff", ""},
      {R"("\udc00)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(jt::parse(c.text)) << "a strict reader refuses it";
    std::string err;
    auto got = jt::parse(c.text, &err, jt::Decoding::replace);
    if (c.value.empty()) {
      EXPECT_FALSE(got) << got->dump();
      EXPECT_FALSE(err.empty());
      continue;
    }
    ASSERT_TRUE(got) << err;
    EXPECT_EQ(*got, jt::Json(c.value));
    // Keys are strings too, and a document around the string reads whole.
    auto doc = jt::parse(R"({"k":[)" + c.text + "], " + c.text + R"(:1})", &err, jt::Decoding::replace);
    ASSERT_TRUE(doc) << err;
    EXPECT_EQ((*doc)["k"][0], jt::Json(c.value));
    EXPECT_EQ(doc->size(), 2u);
    EXPECT_EQ(doc->at(c.value), 1);
  }
  // Valid text reads as a strict reader reads it; an escaped backslash before
  // "udc00" is no escape of a surrogate.
  for (const char* valid : {R"({"a":"\u00e9 \ud83d\ude00","b":[1,2.0,-3]})", "\"caf\xc3\xa9\"", "null",
                            R"(["\\udc00", "\\", "\ud800\udc00"])"}) {
    auto strict = jt::parse(valid);
    ASSERT_TRUE(strict) << valid;
    EXPECT_EQ(jt::parse(valid, nullptr, jt::Decoding::replace), strict) << valid;
  }
}

TEST(JsonText, PlainTextTakesTheShortReader) {
  using jiv::json_text::internal::read_plain;
  for (const char* plain : {R"({"a":[1,-2,"x\n"],"b":null})", "[]", "0", "\"\\/\""})
    EXPECT_TRUE(read_plain(plain)) << plain;
  for (const char* other : {R"("\u0041")", "\"\xc3\xa9\"", "1234567890123456789", R"({"a":1,"a":2})", "[1] x"})
    EXPECT_FALSE(read_plain(other)) << other;
}

// Numbers with a fraction or an exponent are read by the short reader too; each
// it takes must be the library's double bit for bit, and text outside the JSON
// grammar or the double's range is left to the library.
TEST(JsonText, ShortReaderReadsRealNumbersAsTheLibraryDoes) {
  using jiv::json_text::internal::read_plain;
  for (const char* real : {"1.5", "-0.0", "0.1", "1e5", "1E+5", "2.5e-3", "-7.25E-07", "0.30000000000000004",
                           "1.7976931348623157e308", "4.9e-324", "2.2250738585072011e-308", "9007199254740993.0",
                           "123456789012345678901234567890.5", "[1.5,{\"a\":-2e0}]"}) {
    auto got = read_plain(real);
    ASSERT_TRUE(got) << real;
    const Json library = Json::parse(real);
    EXPECT_EQ(got->dump(), library.dump()) << real;
    EXPECT_EQ(got->type(), library.type()) << real;
    if (library.is_number_float()) {
      const double a = got->get<double>(), b = library.get<double>();
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << real;
    }
  }
  for (const char* other : {"1.", ".5", "1e", "1e+", "01.5", "-", "-.5", "1.5.", "1e400", "-1e400", "1.5x"})
    EXPECT_FALSE(read_plain(other)) << other;
  EXPECT_FALSE(jt::parse("1e400"));  // the library's refusal stands
}

TEST(JsonText, ShortReaderKeepsEachLevelsMembersApart) {
  using jiv::json_text::internal::read_plain;
  // Members and items of nested levels are read while an outer level is still
  // open; each container must get exactly its own, in order, however wide.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i)
    wide += (i ? "," : "") + std::string("\"k") + std::to_string(i) + R"(":{"k":[{"k":)" + std::to_string(i) +
            R"(},[],{"a":[1,2]}],"z":"v"})";
  wide += "}";
  std::string long_list = "[";
  for (int i = 0; i < 70; ++i) long_list += (i ? ",[" : "[") + std::to_string(i) + ",{\"x\":[]}]";
  long_list += "]";
  for (const std::string& text :
       {wide, long_list, std::string(R"({"a":{"a":{"a":1},"b":2},"b":[{"a":1},{"b":2,"a":3}],"c":{}})"),
        std::string(R"([{},[],{"a":[{"b":[]}]},"s",{"a":null}])")}) {
    SCOPED_TRACE(text);
    auto got = read_plain(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), Json::parse(text).dump());
  }
  // A key repeated inside a nested object is a repeat there and nowhere else.
  for (const char* other : {R"({"a":{"b":1,"b":2}})", R"([{"a":1},{"c":{"d":1},"c":2}])"})
    EXPECT_FALSE(read_plain(other)) << other;
  EXPECT_TRUE(read_plain(R"({"b":{"b":1},"c":{"b":2}})"));
}

TEST(JsonText, RepeatsInObjectsOfEveryWidthGiveTheLibrarysValue) {
  using jiv::json_text::internal::read_plain;
  // Both readers: plain text (integers) and text the short reader leaves to the
  // shared pass (a \u escape); a repeat at the start, middle and end of objects on
  // both sides of the width where keys are indexed, and in a nested object.
  for (const std::string value : {"7", R"("\u0037")"}) {
    for (size_t width : {size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{500}}) {
      for (size_t at : {size_t{0}, width / 2, width - 1}) {
        std::string members;
        for (size_t i = 0; i < width; ++i) members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        const std::string repeat = "\"m" + std::to_string(at) + "\":" + value;
        for (const std::string& text : {"{" + members + repeat + "}", "{\"in\":{" + members + repeat + "},\"m0\":1}"}) {
          SCOPED_TRACE(text.substr(0, 80));
          EXPECT_FALSE(read_plain(text));
          auto got = jt::parse(text);
          ASSERT_TRUE(got);
          EXPECT_EQ(got->dump(), Json::parse(text).dump());
        }
      }
      // No repeat: the short reader takes the plain text itself.
      std::string members = "{";
      for (size_t i = 0; i < width; ++i) members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      members += "\"last\":" + value + "}";
      EXPECT_EQ(read_plain(members).has_value(), value == "7") << width;
      auto got = jt::parse(members);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->dump(), Json::parse(members).dump());
    }
  }
}

TEST(JsonText, AStringMemberIsAStringOrNothing) {
  const auto obj = jiv::json_text::Json::parse(R"({"s":"x","n":1,"z":null,"e":""})");
  EXPECT_EQ(jiv::json_text::str_member(obj, "s"), "x");
  EXPECT_EQ(jiv::json_text::str_member(obj, "e"), "");
  EXPECT_EQ(jiv::json_text::str_member(obj, "n"), std::nullopt);
  EXPECT_EQ(jiv::json_text::str_member(obj, "z"), std::nullopt);
  EXPECT_EQ(jiv::json_text::str_member(obj, "missing"), std::nullopt);
  EXPECT_EQ(jiv::json_text::str_member(jiv::json_text::Json::parse(R"(["s"])"), "s"), std::nullopt);
}
