/*
 * Pins the values and the exact error texts that the JSON readers give, so a changed word or a
 * shifted column fails a test. Table cases and the `read` helper flatten each result into one
 * string, the re-dumped value or the error message, so success and failure share a single
 * comparison. The later tests go from whole documents to records with end offsets, then single
 * typed fields, then structs built from them. Offsets count bytes from 0, while lines and columns
 * in messages count from 1.
 */
#include "base/json_text/strict.h"

#include "base/json_text/sax_core.h"

#include <gtest/gtest.h>

namespace jiv::json_text {
namespace {

// A reader's own policy: only the key "x" may not repeat, at any depth.
class OnlyX : public SaxPolicy {
 public:
  std::string repeated;
  // Returning false ends the parse with the duplicate error. In `{"b":[{"x":1,"x":2}]}` the second
  // `x` is refused at column 16, the closing quote of the repeated key.
  bool key(std::span<const OpenLevel>, std::string_view k, bool again) override {
    if (!again || k != "x") return true;
    repeated = k;
    return false;
  }
};

TEST(StrictParse, UnderAReadersPolicy) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"a":1,"a":2,"b":{"x":1}})", R"({"a":2,"b":{"x":1}})"},
      {R"({"b":[{"x":1,"x":2}]})", "duplicate field `x` at line 1 column 16"},
      {R"({"a":1} [])", "trailing characters at line 1 column 9"},
      {"[",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "1"},
  };
  for (const auto& c : cases) {
    // A fresh policy for each case: `repeated` must start empty, since `key` fills it during the
    // parse and a name left from an earlier case would carry over.
    OnlyX policy;
    auto r = parse_with(c.text, policy, policy.repeated);
    EXPECT_EQ(r ? r->value.dump() : r.error().message(), c.want) << c.text;
  }
}

TEST(StrictParse, DuplicatesAndTrailingText) {
  struct Case {
    const char* text;
    const char* want;  // the value re-dumped, or the error
  };
  // A repeat counts within one object only, so the `a` inside the array does not clash with the
  // outer one. Trailing whitespace is accepted, and any other trailing text is reported at its
  // first byte.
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

TEST(RecordRead, KnownKeysOnceAndWhereEachPartEnds) {
  const std::string_view fields[] = {"a", "b"};
  auto r = read_record(R"({"a":12,"b":"xy","c":{"a":1,"a":2},"c":[1]})", fields);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value.dump(), R"({"a":12,"b":"xy","c":[1]})") << "an unknown key keeps its last value";
  // Each offset is just past the member's value: `12` fills bytes 5 and 6, so `a` ends at 7. The
  // repeated `c` keeps the end of its last value, 42.
  EXPECT_EQ(r->member_end, (std::map<std::string, size_t>{{"a", 7}, {"b", 16}, {"c", 42}}));
  EXPECT_EQ(r->end, 43u);
  EXPECT_EQ(read_record(R"({"a":1,"b":2,"a":3})", fields).error().message(), "duplicate field `a` at line 1 column 16");
  EXPECT_EQ(read_record(R"({"c":{"a":1,"a":2}})", fields)->value.dump(), R"({"c":{"a":2}})")
      << "nothing nested is looked at";
  auto items = read_record(R"([1, "x", [2], true])", fields);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->item_end, (std::vector<size_t>{2, 7, 12, 18}));
  EXPECT_EQ(read_record("[1] 2", fields).error().message(), "trailing characters at line 1 column 5");
  EXPECT_EQ(fault_at("[1,\n2]", 5, "bad").message(), "bad at line 2 column 1");
}

TEST(RecordRead, TypedFieldsInTheReadersWords) {
  EXPECT_EQ(unsigned_field(Json::parse("7"), 10, "u32").value(), 7u);
  // The numeric limit decides, and the type name only fills the message. An integer out of range
  // is an invalid value, while `1.0` is an invalid type even though it is whole.
  EXPECT_EQ(unsigned_field(Json::parse("11"), 10, "u32").error(), "invalid value: integer `11`, expected u32");
  EXPECT_EQ(unsigned_field(Json::parse("-1"), 10, "u64").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(unsigned_field(Json::parse("1.0"), 10, "u64").error(), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(unsigned_field(Json::parse("null"), 10, "u64").error(), "invalid type: null, expected u64");
  EXPECT_EQ(string_field(Json::parse(R"("s")")).value(), "s");
  EXPECT_EQ(string_field(Json::parse("[]")).error(), "invalid type: sequence, expected a string");
}

TEST(RecordRead, AStructByItsObjectOrArrayForm) {
  // The order matters: the callback gets an index into this list, and the array form matches
  // elements to it by position.
  const std::string_view fields[] = {"n", "s", "opt"};
  const auto read = [&](std::string_view text) {
    std::vector<std::string> taken;
    // The 2 makes the first two fields required, so `[3,"x"]` passes without `opt` and `[3]` does
    // not.
    auto r = read_struct(text, fields, 2, "Pair", [&](std::size_t field, const Json& v) -> Result<void, std::string> {
      if (field == 0) {
        auto n = unsigned_field(v, 9, "u8");
        // The error carries no position here; `read_struct` adds it, as in column 7 for the last
        // digit of `10`.
        if (!n) return Err(n.error());
      }
      taken.push_back(std::string(fields[field]) + "=" + v.dump());
      return {};
    });
    std::string out;
    for (const auto& t : taken) out += t + ";";
    return r ? out : r.error().message();
  };
  EXPECT_EQ(read(R"({"s":"x","other":[1],"n":3})"), R"(s="x";n=3;)") << "fields in text order, others skipped";
  EXPECT_EQ(read(R"([3,"x"])"), R"(n=3;s="x";)");
  EXPECT_EQ(read(R"({"s":"x"})"), "missing field `n` at line 1 column 9");
  EXPECT_EQ(read(R"({"n":10,"s":"x"})"), "invalid value: integer `10`, expected u8 at line 1 column 7");
  EXPECT_EQ(read(R"([3])"), "invalid length 1, expected struct Pair with 3 elements at line 1 column 3");
  EXPECT_EQ(read(R"([3,"x",null,4])"), "invalid length 4, expected fewer elements in array at line 1 column 14");
  EXPECT_EQ(read("true"), "invalid type: boolean `true`, expected struct Pair at line 1 column 4");
  EXPECT_EQ(read(R"({"n":1,"n":2,"s":""})"), "duplicate field `n` at line 1 column 10");
}

}  // namespace
}  // namespace jiv::json_text
