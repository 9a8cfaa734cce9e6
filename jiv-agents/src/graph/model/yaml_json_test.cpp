#include "graph/model/yaml_json.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/model/internal/yaml_plain.h"

namespace jiv::backlog::model {
namespace {

std::string read(std::string_view text, const YamlBounds& bounds = {}) {
  auto v = yaml_to_json(text, bounds);
  return v ? v->dump() : "<none>";
}

TEST(YamlToJson, Values) {
  struct Case {
    std::string yaml, json;
  };
  for (const Case& c : std::vector<Case>{
           {"", "null"},
           {"~", "null"},
           {"a: 1\nb: [x, 'y', 2.5, true, ~, NULL]\nc: \"3\"\n", R"({"a":1,"b":["x","y",2.5,true,null,null],"c":"3"})"},
           // Keys keep their order; a repeated key keeps its first place and its last value.
           {"z: 1\na: 2\nz: 3\n", R"({"z":3,"a":2})"},
           {"n: -7\nf: +1.5e3\nw: 12abc\n", R"({"n":-7,"f":1500.0,"w":"12abc"})"},
           // A number out of range either way, or digits after text, stay text.
           {"big: 1e999\ntiny: 1e-400\nmix: plan 12\nhex: 0x1A\n",
            R"({"big":"1e999","tiny":"1e-400","mix":"plan 12","hex":26.0})"},
           {"s: 'true'\nt: True\n", R"({"s":"true","t":true})"},
           // An alias repeats its anchor's value.
           {"a: &x [1, 2]\nb: *x\n", R"({"a":[1,2],"b":[1,2]})"},
           {"- a\n- b\n", R"(["a","b"])"},
           // A key that is not a scalar, and malformed text.
           {"? [a]\n: 1\n", "<none>"},
           {"a: [1\n", "<none>"},
       })
    EXPECT_EQ(read(c.yaml), c.json) << c.yaml;
}

// Nine levels of ten aliases each: a few hundred bytes that expand past a
// billion values.
std::string alias_bomb() {
  std::string y = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    y += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) y += (k ? ", *l" : "*l") + std::to_string(i - 1);
    y += "]\n";
  }
  return y;
}

TEST(YamlToJson, BoundsRefuseWhatWouldExpandOrNestWithoutEnd) {
  EXPECT_EQ(read(alias_bomb()), "<none>");
  // The same aliases within the bound are read.
  EXPECT_NE(read("a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n"), "<none>");
  // An alias inside the collection it names.
  EXPECT_EQ(read("a: &a [1, *a]\n"), "<none>");
  EXPECT_EQ(read("a: &a {k: *a}\n"), "<none>");
  // The node and depth bounds as given.
  EXPECT_EQ(read("[1, 2, 3]", {.max_nodes = 3}), "<none>");
  EXPECT_EQ(read("[1, 2, 3]", {.max_nodes = 4}), "[1,2,3]");
  EXPECT_EQ(read("[[[1]]]", {.max_depth = 2}), "<none>");
  EXPECT_EQ(read("[[[1]]]", {.max_depth = 3}), "[[[1]]]");
  // The text bound.
  std::string big = "k: " + std::string(64 * 1024, 'x');
  EXPECT_EQ(read(big), "<none>");
  EXPECT_NE(read(big, {.max_bytes = big.size()}), "<none>");
}

std::string shown(const std::optional<Json>& v) { return v ? v->dump() : "<none>"; }

TEST(YamlToJson, PlainShapeIsReadWithoutTheLibraryAndAsItReads) {
  using yaml_internal::plain_mapping_to_json;
  using yaml_internal::whole_yaml_to_json;
  // Texts of the plain shape: the short road answers, and as the library does.
  for (std::string_view text : {
           "status: ready\ntitle: plan 7\n",
           "status: ready\ndispatch_hold:\n  reason: \"wait, then go\"\n  release_when: later\n  set_by: bench\n"
           "  review_on: '2999-01-01'\nkind: blueprint",
           "a: 1\nb: -7\nc: 2.5\nd: 12abc\ne: true\nf: False\ng: ~\nh: null\ni:\nj: 'null'\nk: \"3\"\n",
           "z: 1\na: 2\nz: 3\n",
           "z:\n  x: 1\na: 2\nz:\n   y: 2\n",
           "when: 2026-01-01T10:00:00Z\npath: ~/plans/a b.md\nnote: it's (mostly) done; 1+1=2, ok\n",
           "\n   \nonly: one\n\n",
           "",
           "   \n",
       }) {
    const auto plain = plain_mapping_to_json(text, {});
    EXPECT_TRUE(plain.has_value()) << text;
    EXPECT_EQ(shown(plain), shown(whole_yaml_to_json(text, {}))) << text;
  }
  // Texts outside it: the short road declines and the library reads them.
  for (std::string_view text : {
           "a: 1 # note\n", "a:\t1\n", "a: 1\r\n", "a: caf\xc3\xa9\n", "a: \"x\\ny\"\n", "a: 'it''s'\n",
           "a: [1, 2]\n", "a: {b: 1}\n", "a: &x 1\nb: *x\n", "a: !!str 1\n", "a: |\n  text\n", "a: >\n  text\n",
           "a:\n- 1\n", "a:\n  - 1\n", "a: one\n  two\n", "a:\n  b:\n    c: 1\n", "a:\n    b: 1\n  c: 2\n",
           "  a: 1\n", "---\na: 1\n", "a: 1\n...\n", "%YAML 1.2\n---\na: 1\n", "a: b: c\n", "a: b:\n",
           "a:b\n", "a : 1\n", "\"a\": 1\n", "? a\n: 1\n", "- a\n", "a\n", "a: @x\n", "a: -\n", "a: -x\n",
           "a: \"open\n", "a: x\"\n",
       }) {
    EXPECT_FALSE(plain_mapping_to_json(text, {}).has_value()) << text;
    EXPECT_EQ(read(text), shown(whole_yaml_to_json(text, {}))) << text;
  }
  // The bounds hold on the short road too.
  EXPECT_EQ(read("a: 1\nb: 2\n", {.max_nodes = 2}), "<none>");
  EXPECT_EQ(read("a: 1\nb: 2\n", {.max_nodes = 3}), R"({"a":1,"b":2})");
  EXPECT_EQ(read("a:\n  b: 1\n", {.max_depth = 1}), "<none>");
  EXPECT_EQ(read("a:\n  b: 1\n", {.max_depth = 2}), R"({"a":{"b":1}})");
}

// Texts made of the fragments where the shapes meet: wherever the short road
// answers, the library answers the same.
TEST(YamlToJson, PlainRoadNeverAnswersOtherwiseThanTheLibrary) {
  using yaml_internal::plain_mapping_to_json;
  using yaml_internal::whole_yaml_to_json;
  const std::vector<std::string> keys{"a", "b", "status", "dispatch_hold", "x.y", "k-1", "_u", "9", "true", "-k",
                                      "a b", "\"q\"", "? a", "- a"};
  const std::vector<std::string> values{
      "",    "1",      "-7",     "+3",     "0x1F",  "1e3",   "1.5",    ".5",     "012",     "-",      "-x",  "~",
      "~/p", "null",   "Null",   "NULL",   "true",  "TRUE",  "yes",    "off",    "a b",     "a  b",   "a:b", "a: b",
      "a:",  "a #c",   "a#c",    "'s'",    "'s''t'", "'a\"b'", "\"d\"", "\"a'b\"", "\"a\\tb\"", "\"x",    "x\"",  "'x",
      "[1]", "{a: 1}", "&a 1",   "*a",     "!t x",  "|",     ">",      "it's",   "(a), b;", "=x",     "%x",  "@x",
      "`x`", "'1'", "\"true\"", "'~'", "''", "\"\"", "' a '", ".inf",   "-.inf",  ".nan",   "1_000", "0o17",  "2026-01-01", "10:30", "a\tb",   "\xc3\xa9", "a\r", "x "};
  const std::vector<std::string> indents{"", "", "", "  ", "  ", "    ", " ", "\t"};
  std::mt19937 rng(20260101);
  // Every other text keeps to keys and indents of the plain shape, so the short
  // road answers often enough to be compared.
  bool tame = false;
  auto pick = [&](const std::vector<std::string>& from, std::size_t tame_count) {
    return from[rng() % (tame ? std::min(tame_count, from.size()) : from.size())];
  };
  int answered = 0;
  for (int round = 0; round < 40000; ++round) {
    tame = round % 2 == 0;
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < lines; ++i) {
      switch (rng() % (tame ? 20 : 12)) {
        case 0: text += ""; break;
        case 1: text += pick(indents, 5); break;
        case 2: text += pick(indents, 5) + "- " + pick(values, values.size()); break;
        case 3: text += "---"; break;
        default:
          text += pick(indents, 5) + pick(keys, 9) + ":" + (rng() % 5 ? " " : "") + pick(values, values.size()) +
                  (rng() % 6 ? "" : "  ");
      }
      if (i + 1 < lines || rng() % 2) text += "\n";
    }
    const auto plain = plain_mapping_to_json(text, {});
    if (!plain) continue;
    ++answered;
    ASSERT_EQ(shown(plain), shown(whole_yaml_to_json(text, {}))) << text;
  }
  // The comparison means something only when the short road answered often.
  EXPECT_GT(answered, 2000);
}

}  // namespace
}  // namespace jiv::backlog::model
