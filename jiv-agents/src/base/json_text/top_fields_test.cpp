#include "base/json_text/top_fields.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"

namespace jiv::json_text {
namespace {

constexpr std::array<std::string_view, 3> kKeys{"type", "text", "tool"};

// What the whole parse gives for the keys: the string each holds, else none.
std::optional<std::array<std::optional<std::string>, 3>> parsed(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return std::nullopt;
  std::array<std::optional<std::string>, 3> out;
  if (!value->is_object()) return out;
  for (std::size_t k = 0; k < 3; ++k) {
    auto it = value->find(std::string(kKeys[k]));
    if (it != value->end() && it->is_string()) out[k] = it->get<std::string>();
  }
  return out;
}

// Whenever the pass answers, the whole parse reads the text and gives the same
// strings; returns whether the pass answered.
bool agrees(const std::string& text) {
  auto picked = pick_top_fields(text, kKeys);
  if (!picked) return false;
  auto whole = parsed(text);
  EXPECT_TRUE(whole) << "picked from a text that is not JSON: " << text;
  if (!whole) return true;
  for (std::size_t k = 0; k < 3; ++k) {
    std::optional<std::string> mine;
    if ((*picked)[k]) mine = std::string(*(*picked)[k]);
    EXPECT_EQ(mine, (*whole)[k]) << kKeys[k] << " of " << text;
  }
  return true;
}

TEST(TopFields, PlainDocumentsAreReadInOnePassAsTheWholeParseReadsThem) {
  const char* plain[] = {
      R"({"type":"text","text":"some words of the reply"})",
      R"({"type":"tool","tool":"bash","state":{"status":"completed","input":{"cmd":["ls","-l"],"n":[1,-2.5,0]}}})",
      R"( { "type" : "text" , "text" : "a word" , "x" : "a \"quoted\" word\n" , "y" : [ true , null ] } )",
      R"({"type":"text","text":"a \"quoted\" word"})",
      R"({"type":"text","text":"first","text":"second"})",
      R"({"type":"text","text":"a string first","text":{"then":"an object"}})",
      R"({"type":"text","text":7})",
      "{\"type\":\"text\",\"text\":\"caf\xc3\xa9 \xe2\x9c\x93\"}",
      R"({"other":"fields only"})",
      R"({})",
      R"({"type":"compaction","time":1735787045000,"n":-0,"f":0.125})",
  };
  for (const char* text : plain) agrees(text);
  // The shapes the store writes take the one pass, not the whole parse.
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u})
    EXPECT_TRUE(pick_top_fields(plain[i], kKeys)) << plain[i];
}

TEST(TopFields, WhatThePassIsNotSureOfIsLeftToTheWholeParse) {
  const char* unsure[] = {
      R"({"type":"text","text":"caf\u00e9"})",          // a wanted string with a \u escape
      R"({"typ\u0065":"tool"})",                        // a key spelled with an escape
      R"({"type":"text","n":1e400})",                   // an exponent
      R"({"type":"text","n":1234567890123456789012})",  // past 18 digits
      R"(["type","text"])",                             // not an object
      R"({"type":"text",})",                            // not JSON
      R"({"type":"text"} x)",                           // text after the value
      R"({"type":"text","n":01})",                      // a leading zero
      "{\"type\":\"te\x01xt\"}",                        // a raw control character
      "{\"type\":\"text\",\"text\":\"\xff\"}",          // not UTF-8
      "\xef\xbb\xbf{\"type\":\"text\"}",                // a byte order mark
      R"({"type":"text","text":"cut)",                  // cut short
  };
  for (const char* text : unsure) {
    EXPECT_FALSE(pick_top_fields(text, kKeys)) << text;
  }
  std::string deep = R"({"type":"text","x":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(pick_top_fields(deep, kKeys));
}

// Objects made of JSON's own pieces, then many of them broken by one changed,
// dropped or doubled byte: the pass never answers for a text the whole parse
// refuses, nor differently from it.
TEST(TopFields, NeverAnswersOtherwiseThanTheWholeParseOverMixedTexts) {
  const std::vector<std::string> keys = {"\"type\"", "\"text\"", "\"tool\"", "\"x\"", "\"t\\u0065xt\"", "\"\""};
  const std::vector<std::string> values = {
      "\"text\"",
      "\"tool\"",
      "\"a b\"",
      "\"a\\\"b\\n\"",
      "\"\\u0041\"",
      "\"caf\xc3\xa9\"",
      "1",
      "-0.5",
      "2e3",
      "12345678901234567890",
      "true",
      "false",
      "null",
      "[]",
      "{}",
      "[1,[\"x\",{\"type\":\"y\"}]]",
      "{\"text\":\"inner\"}",
  };
  const std::string bytes = "{}[],:\" \\\t\n0123456789eE+-.tfnu\x01\xc3\xa9\xff";
  std::mt19937 rng(20260101);
  int answered = 0;
  for (int round = 0; round < 40000 && !::testing::Test::HasFailure(); ++round) {
    std::string text = "{";
    const int members = static_cast<int>(rng() % 5);
    for (int i = 0; i < members; ++i) {
      if (i) text += rng() % 3 ? "," : " , ";
      text += keys[rng() % keys.size()] + ":" + values[rng() % values.size()];
    }
    text += "}";
    if (rng() % 2 && !text.empty()) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = bytes[rng() % bytes.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
      }
    }
    if (agrees(text)) ++answered;
  }
  EXPECT_GT(answered, 10000) << "most unbroken objects are plain";
}

constexpr std::array<std::string_view, 2> kOuter{"type", "source"};
constexpr std::array<std::string_view, 1> kInner{"session_id"};

// The outer strings and the inner one, as the pass gives them or the whole
// parse reads them (the last "data" member, when it is an object).
using Picks = std::array<std::optional<std::string>, 3>;

std::optional<Picks> picked_inner(std::string_view text) {
  std::array<std::optional<std::string_view>, 2> out{};
  std::array<std::optional<std::string_view>, 1> inner{};
  if (!pick_top_and_inner_fields(text, kOuter, out, "data", kInner, inner)) return std::nullopt;
  Picks p;
  for (std::size_t k = 0; k < 2; ++k)
    if (out[k]) p[k] = std::string(*out[k]);
  if (inner[0]) p[2] = std::string(*inner[0]);
  return p;
}

std::optional<Picks> parsed_inner(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return std::nullopt;
  Picks p;
  if (!value->is_object()) return p;
  for (std::size_t k = 0; k < 2; ++k)
    if (auto it = value->find(std::string(kOuter[k])); it != value->end() && it->is_string()) p[k] = it->get<std::string>();
  if (auto d = value->find("data"); d != value->end() && d->is_object())
    if (auto it = d->find("session_id"); it != d->end() && it->is_string()) p[2] = it->get<std::string>();
  return p;
}

TEST(TopFields, InnerMembersAreTheOnesTheWholeParseReads) {
  const struct {
    const char* text;
    bool answers;
    Picks want;
  } cases[] = {
      {R"({"type":"v","source":"t","data":{"session_id":"S-1","n":[1,{"session_id":"x"}]}})", true, {"v", "t", "S-1"}},
      {R"({"data":{"session_id":"S-1"},"type":"v","data":{"other":1}})", true, {"v", std::nullopt, std::nullopt}},
      {R"({"data":{"session_id":"S-1","session_id":"S-2"}})", true, {std::nullopt, std::nullopt, "S-2"}},
      {R"({"data":{"session_id":"S-1","session_id":null}})", true, {}},
      {R"({"data":"S-1","session_id":"top"})", true, {}},
      {R"({"data":[{"session_id":"S-1"}]})", true, {}},
      {R"({"data":{"s\u0065ssion_id":"S-1"}})", false, {}},
      {R"({"data":{"session_id":"S\u002d1"}})", false, {}},
      {R"({"data":{"session_id":"S-1"}})" " x", false, {}},
  };
  for (const auto& c : cases) {
    auto got = picked_inner(c.text);
    ASSERT_EQ(got.has_value(), c.answers) << c.text;
    if (!got) continue;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(parsed_inner(c.text), got) << c.text;
  }
}

// Random envelopes, many broken by one byte: whenever the pass answers, the
// whole parse reads the text and finds the same strings.
TEST(TopFields, InnerMembersNeverAnswerOtherwiseThanTheWholeParse) {
  const std::vector<std::string> keys = {"\"type\"", "\"source\"", "\"data\"", "\"x\"", "\"d\\u0061ta\""};
  const std::vector<std::string> values = {
      "\"v\"", "\"a\\\"b\"", "\"\\u0041\"", "1", "null", "[]", "{}", "[{\"session_id\":\"n\"}]",
      "{\"session_id\":\"S-1\"}", "{\"session_id\":\"S-1\",\"session_id\":2}", "{\"x\":{\"session_id\":\"deep\"}}",
      "{\"session_id\":\"a\\nb\",\"y\":[true,false]}", "{\"s\\u0065ssion_id\":\"S\"}"};
  const std::string bytes = "{}[],:\" \\0123456789eE-.tfnu\xff";
  std::mt19937 rng(20261231);
  int answered = 0;
  for (int round = 0; round < 30000 && !::testing::Test::HasFailure(); ++round) {
    std::string text = "{";
    const int members = static_cast<int>(rng() % 5);
    for (int i = 0; i < members; ++i) {
      if (i) text += ",";
      text += keys[rng() % keys.size()] + ":" + values[rng() % values.size()];
    }
    text += "}";
    if (rng() % 2) {
      const std::size_t at = rng() % text.size();
      if (rng() % 2)
        text[at] = bytes[rng() % bytes.size()];
      else
        text.erase(at, 1);
    }
    auto got = picked_inner(text);
    if (!got) continue;
    ++answered;
    auto whole = parsed_inner(text);
    ASSERT_TRUE(whole) << "picked from a text that is not JSON: " << text;
    EXPECT_EQ(*got, *whole) << text;
  }
  EXPECT_GT(answered, 5000) << "most unbroken envelopes are plain";
}

}  // namespace
}  // namespace jiv::json_text

namespace jiv::json_text {
namespace {

// The view tree under node `i` is the document the whole parse builds: the same
// kinds, the same members in the same order, the same string texts.
bool same_tree(const PlainDoc& doc, std::size_t i, const json_text::Json& value) {
  const PlainDoc::Node& n = doc.node(i);
  switch (n.kind) {
    case PlainDoc::Node::String:
      return value.is_string() && PlainDoc::text_of(n) == value.get<std::string>() &&
             PlainDoc::text_is(n, value.get<std::string>());
    case PlainDoc::Node::Other: {
      // The literal as written, nothing around it, reads as the same value.
      if (value.is_string() || value.is_object() || value.is_array()) return false;
      if (n.raw.empty() || n.raw.front() == ' ' || n.raw.back() == ' ') return false;
      auto alone = json_text::parse(n.raw);
      return alone && *alone == value;
    }
    case PlainDoc::Node::Object:
    case PlainDoc::Node::Array: {
      if (n.kind == PlainDoc::Node::Object ? !value.is_object() : !value.is_array()) return false;
      std::size_t k = 0;
      auto it = value.begin();
      for (std::size_t c = doc.first_child(i); c < n.end; c = doc.node(c).end, ++it, ++k) {
        if (it == value.end()) return false;
        if (n.kind == PlainDoc::Node::Object && doc.node(c).key != it.key()) return false;
        if (n.kind == PlainDoc::Node::Object && doc.member(i, doc.node(c).key) != c) return false;
        if (!same_tree(doc, c, *it)) return false;
      }
      return k == value.size();
    }
  }
  return false;
}

TEST(PlainDoc, AnswersOnlyAsTheWholeParseOverMixedNestedTexts) {
  const std::vector<std::string> keys = {"\"type\"", "\"message\"",    "\"content\"", "\"text\"",
                                         "\"a\"",    "\"t\\u0065xt\"", "\"k\\\"ey\"", "\"\""};
  const std::vector<std::string> leaves = {"\"user\"",
                                           "\"a \\\"quoted\\\" \\\\ \\/ word\\n\\t\\r\\b\\f\"",
                                           "\"\\u00e9\"",
                                           "\"caf\xc3\xa9\"",
                                           "\"\"",
                                           "1",
                                           "-0.5",
                                           "2e3",
                                           "12345678901234567890",
                                           "true",
                                           "false",
                                           "null",
                                           "[]",
                                           "{}"};
  std::mt19937 rng(20261229);
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const unsigned pick = rng() % 4;
    if (depth > 3 || pick == 0) return leaves[rng() % leaves.size()];
    std::string out = pick == 1 ? "[" : "{";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) out += rng() % 4 ? "," : " , ";
      if (pick != 1) out += keys[rng() % keys.size()] + ":";
      out += value(depth + 1);
    }
    return out + (pick == 1 ? "]" : "}");
  };
  const std::string bytes = "{}[],:\" \\\t\n0123456789eE+-.tfnu\x01\xc3\xa9\xff";
  PlainDoc doc;
  int answered = 0;
  for (int round = 0; round < 30000 && !::testing::Test::HasFailure(); ++round) {
    std::string text = "{";
    const int members = static_cast<int>(rng() % 5);
    for (int i = 0; i < members; ++i) text += (i ? "," : "") + keys[rng() % keys.size()] + ":" + value(0);
    text += "}";
    if (rng() % 2) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = bytes[rng() % bytes.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
      }
    }
    if (!doc.read(text)) continue;
    ++answered;
    auto whole = json_text::parse(text);
    ASSERT_TRUE(whole) << "read a text that is not JSON: " << text;
    EXPECT_TRUE(same_tree(doc, PlainDoc::kRoot, *whole)) << text;
  }
  EXPECT_GT(answered, 5000) << "most unbroken objects are plain";
}

// Long documents of every density, one after another on one reader: sparser
// and denser than the room a read takes for a text of its size at the start.
TEST(PlainDoc, LongDocumentsOfAnyDensityReadWhole) {
  auto dense = [](int n) {
    std::string out = "{\"ones\":[";
    for (int i = 0; i < n; ++i) out += i ? ",1" : "1";
    return out + "]}";
  };
  auto items = [](int n) {
    std::string out = "{\"items\":[";
    for (int i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"ready\":true,\"title\":\"t\"}";
    return out + "]}";
  };
  const std::string texts[] = {
      "{\"body\":\"" + std::string(200000, 'b') + "\"}",  // one node in 200 kB
      dense(50000),                                        // two bytes a node
      items(3000),
      "{\"a\":1}",
      dense(120000),
  };
  PlainDoc doc;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_TRUE(doc.read(text));
    auto whole = json_text::parse(text);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(same_tree(doc, PlainDoc::kRoot, *whole));
  }
}

// Strings of every length around the block steps, with a byte that ends or
// refuses the plain run (a quote, an escape, a control, the last control, a
// space, a wide character) at every place.
TEST(PlainDoc, StringRunsEndWhereTheWholeParseSaysAtEveryPlace) {
  const std::vector<std::string> stops = {"\\\"", "\\n", "\x01", "\x1f", " ", "\x7f", "\xc3\xa9", "\""};
  PlainDoc doc;
  for (std::size_t len = 0; len < 80; ++len)
    for (std::size_t at = 0; at <= len; ++at)
      for (const auto& stop : stops) {
        const std::string inner = std::string(at, 'a') + stop + std::string(len - at, 'b');
        const std::string text = R"({"k":")" + inner + R"(","n":1})";
        auto whole = json_text::parse(text);
        const bool read = doc.read(text);
        if (!whole) {
          EXPECT_FALSE(read) << text;
          continue;
        }
        ASSERT_TRUE(read) << text;
        EXPECT_TRUE(same_tree(doc, PlainDoc::kRoot, *whole)) << text;
      }
}

TEST(PlainDoc, DeclinesWhatTheWholeParseMustDecide) {
  PlainDoc doc;
  for (const char* text : {
           R"({"a":{"b":1,"b":2}})",  // a name twice in one object
           R"({"a\"":1})",            // an escaped name
           R"({"a":"\u0041"})",       // a \u escape
           R"(["a"])",                // not an object
           R"({"a":[1,2,]})",         // not JSON
       })
    EXPECT_FALSE(doc.read(text)) << text;
  std::string wide = "{";
  for (int i = 0; i < 65; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  EXPECT_FALSE(doc.read(wide + "}"));
  EXPECT_TRUE(doc.read(R"({"a":{"b":1},"c":{"b":2}})"));  // one name in two objects is no repeat
  ASSERT_TRUE(doc.read(R"({"m":{"content":[{"text":"x\ny"},7]}})"));
  auto m = doc.member(PlainDoc::kRoot, "m");
  ASSERT_TRUE(m);
  auto c = doc.member(*m, "content");
  ASSERT_TRUE(c);
  EXPECT_EQ(doc.node(*c).kind, PlainDoc::Node::Array);
  const auto* t = doc.string_member(doc.first_child(*c), "text");
  ASSERT_TRUE(t);
  EXPECT_EQ(PlainDoc::text_of(*t), "x\ny");
  EXPECT_EQ(doc.member(doc.node(doc.first_child(*c)).end, "text"), std::nullopt);  // 7 is no object
}

}  // namespace
}  // namespace jiv::json_text
