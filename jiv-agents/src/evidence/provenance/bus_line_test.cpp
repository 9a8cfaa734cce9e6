/*
 * Reads each line twice, once with the scanner under test and once through a full nlohmann JSON
 * document, and requires the same row or the same refusal. Both readings are turned into `Seen`
 * values, which own their text, and `expect_same` compares them field by field. A hand-written
 * list covers known edge cases; generated and randomly bent lines then look for disagreements
 * nobody listed. The document reading is the reference, so a change in which lines count as rows
 * has to be made on both sides.
 */
#include "evidence/provenance/internal/bus_line.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/fuzz_input.h"
#include "base/text/text.h"

namespace jiv::provenance {
namespace {

using Json = nlohmann::ordered_json;

// What a row is, written out, so two readings compare as values.
struct Seen {
  // Owned strings rather than views: the parsed document and the decode buffer both go away when
  // their reader returns.
  std::string id, ts, body;
  std::optional<std::string> from, to;
  std::uint64_t words = 0;
  bool operator==(const Seen&) const = default;
};

// A member of the wrong type counts as absent. When a key is repeated the document holds the last
// value, so {"body":"first","body":7} has no text body and gives no row.
std::optional<std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The row as the whole JSON document of the line gives it.
std::optional<Seen> by_document(std::string_view line) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and not as
  // a throw.
  Json v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto body = text_member(v, "body");
  if (!body || text::trim(*body, text::Blanks::Unicode).empty()) return std::nullopt;
  Seen s;
  s.body = *body;
  s.id = text_member(v, "id").value_or("");
  s.ts = text_member(v, "ts").value_or("");
  s.from = text_member(v, "from_session");
  // Only an object under "meta" can supply `to`; a top-level "to_session" is not looked at.
  if (auto meta = v.find("meta"); meta != v.end() && meta->is_object()) s.to = text_member(*meta, "to_session");
  auto wc = v.find("word_count");
  // A signed, fractional or exponent form is not unsigned, nor is an integer past 64 bits, which
  // the parser holds as a float. For body "x", a word_count of 18446744073709551616 therefore
  // gives 1, the counted words.
  s.words = wc != v.end() && wc->is_number_unsigned() ? wc->get<std::uint64_t>() : bus_line::words_of(s.body);
  return s;
}

std::optional<Seen> by_scanner(std::string_view line) {
  // The row may hold views into `decoded`, so it has to live until the fields have been copied
  // into `s`.
  bus_line::Decoded decoded;
  auto row = bus_line::read(line, decoded);
  if (!row) {
    // A refused line must take back what it decoded on the way. In {"body":"esc\n"} x the body is
    // decoded before the trailing x is met, and the buffer must still end up empty.
    EXPECT_TRUE(decoded.empty()) << line;
    return std::nullopt;
  }
  Seen s{std::string(row->id), std::string(row->ts), std::string(row->body), std::nullopt, std::nullopt, row->word_count()};
  if (row->from_session) s.from = std::string(*row->from_session);
  if (row->to_session) s.to = std::string(*row->to_session);
  return s;
}

void expect_same(std::string_view line) {
  // The scanner passes bytes of 0x80 and above without checking them, while the parser refuses
  // broken UTF-8, so such lines would differ for no useful reason. The listed half byte-order mark
  // is passed over here too.
  if (!text::valid_utf8(line)) return;  // the log is refused whole before any line is read
  const auto want = by_document(line);
  const auto got = by_scanner(line);
  // ASSERT leaves only this helper, not the test that called it; it keeps `got` from being read
  // when it is empty.
  ASSERT_EQ(got.has_value(), want.has_value()) << "line: " << line;
  if (want) {
    EXPECT_EQ(got->id, want->id) << line;
    EXPECT_EQ(got->ts, want->ts) << line;
    EXPECT_EQ(got->body, want->body) << line;
    EXPECT_EQ(got->from, want->from) << line;
    EXPECT_EQ(got->to, want->to) << line;
    EXPECT_EQ(got->words, want->words) << line;
  }
}

TEST(BusLine, ReadsEveryLineAsTheJsonDocumentDoes) {
  const std::vector<std::string> lines = {
      R"({"body":"hi"})",
      R"(  {"body":"hi"}  )",
      "\t{\"body\":\"hi\"}\r",
      "\xEF\xBB\xBF{\"body\":\"after a byte-order mark\"}",
      "\xEF\xBB{\"body\":\"half a mark\"}",
      " \xEF\xBB\xBF{\"body\":\"a mark after space\"}",
      R"({"body":"hi"} x)",
      R"({"body":"hi"}{})",
      R"({"body":"hi",})",
      R"({"body":"hi" "id":"x"})",
      R"({,"body":"hi"})",
      R"({"body":"hi")",
      R"({"body":"hi"}})",
      R"(["body","hi"])",
      R"("body")",
      R"({"body":"first","body":"last"})",
      R"({"body":"first","body":7})",
      R"({"body":7,"body":"back to text"})",
      R"({"b\u006fdy":"escaped key"})",
      R"({"body":"esc \"q\" \\ \/ \b\f\n\r\t end"})",
      R"({"body":"\u00e9\u4e2d\ud83d\ude00"})",
      R"({"body":"lone high \ud83d"})",
      R"({"body":"lone high then text \ud83dx"})",
      R"({"body":"high then high \ud83d\ud83d"})",
      R"({"body":"lone low \ude00"})",
      R"({"body":"bad hex \u00g0"})",
      R"({"body":"short hex \u00e"})",
      R"({"body":"bad escape \x"})",
      R"({"body":"nul \u0000 inside"})",
      "{\"body\":\"raw\ttab\"}",
      "{\"body\":\"raw \x01 control\"}",
      "{\"body\":\"raw \x7f delete\"}",
      "{\"body\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}",
      R"({"body":"\u2003"})",
      R"({"body":" \t "})",
      R"({"body":""})",
      "{\"body\":\"\xE3\x80\x80\"}",
      R"({"body":"x","word_count":0})",
      R"({"body":"x","word_count":-0})",
      R"({"body":"x","word_count":01})",
      R"({"body":"x","word_count":1.5})",
      R"({"body":"x","word_count":1e2})",
      R"({"body":"x","word_count":1E+2})",
      R"({"body":"x","word_count":1.})",
      R"({"body":"x","word_count":.5})",
      R"({"body":"x","word_count":-})",
      R"({"body":"x","word_count":18446744073709551615})",
      R"({"body":"x","word_count":18446744073709551616})",
      R"({"body":"x","word_count":99999999999999999999999})",
      R"({"body":"x","word_count":3,"word_count":"3"})",
      R"({"body":"x","word_count":true})",
      R"({"body":"x","extra":1e400})",
      R"({"body":"x","extra":-1e400})",
      R"({"body":"x","extra":1e-400})",
      R"({"body":"x","extra":0.5e309})",
      R"({"body":"x","extra":0.0000001e-330})",
      R"({"body":"x","extra":0.0e999})",
      "{\"body\":\"x\",\"extra\":" + std::string(400, '9') + "}",
      "{\"body\":\"x\",\"extra\":-" + std::string(400, '9') + "}",
      "{\"body\":\"x\",\"word_count\":" + std::string(30, '9') + "}",
      R"({"body":"x","word_count":tru})",
      R"({"body":"x","word_count":nul})",
      R"({"body":"x","word_count":null})",
      R"({"body":"x","meta":{"to_session":"s2"}})",
      R"({"body":"x","meta":{"to_session":"s2"},"meta":{}})",
      R"({"body":"x","meta":{"to_session":"s2"},"meta":"gone"})",
      R"({"body":"x","meta":{"to_session":"s2","to_session":3}})",
      R"({"body":"x","meta":{"inner":{"to_session":"deep"}}})",
      R"({"body":"x","meta":[{"to_session":"s2"}]})",
      R"({"body":"x","meta":{"to_session":"s\u0032"},"to_session":"top"})",
      R"({"body":"x","from_session":null,"id":5,"ts":["t"]})",
      R"({"body":"x","id":"a","ts":"2026-01-01T00:00:00Z","from_session":"s1"})",
      R"({"body":"x","extra":{"a":[1,2,{"b":[true,false,null,-1.5e-3]}],"c":{}},"d":[]})",
      R"({"body":"x","extra":[1,2,]})",
      R"({"body":"x","extra":[1 2]})",
      R"({"body":"x","extra":{"a" 1}})",
      R"({"body":"x","extra":{"a":}})",
      R"({"body":"x","extra":{1:2}})",
      R"({"body":"x","extra":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      R"({"body":"x","extra":[[[[[[]]]]]]]})",
      R"({"body":"x","extra":"\ud800\udc00"})",
      R"({"body":"x","extra":"\udc00"})",
      R"({"body":"x","extra":NaN})",
      R"({"body":"x","extra":+1})",
      R"({"body":"x" , "id" : "spaced" })",
      "{\"body\":\"x\",\r\"id\":\"cr inside\"}",
      "{\"body\":\"x\"}\x0b",
      R"({})",
      R"({"id":"no body"})",
      R"(not json)",
      R"(null)",
      R"(12)",
  };
  for (const auto& line : lines) expect_same(line);
}

// Lines built from the members the index reads and the value forms that can
// trip a reader, then bent a byte at a time, each read both ways.
TEST(BusLine, GeneratedLinesReadAsTheJsonDocumentDoes) {
  // A fixed seed, with plain remainders in place of library distributions, gives the same lines on
  // every run, so a failure can be repeated.
  std::mt19937_64 rng(20261230);
  // Keys are drawn with repeats, so duplicate members arise by themselves, also between "body" and
  // its escaped spelling, which are the same key once decoded.
  const std::vector<std::string> keys = {"\"id\"", "\"ts\"", "\"body\"", "\"from_session\"", "\"meta\"", "\"word_count\"",
                                         "\"to_session\"", "\"b\\u006fdy\"", "\"other\"", "\"\""};
  const std::vector<std::string> values = {
      "\"plain words\"", "\"\"", "\"  \"", "\"\\u3000\"", "\"esc\\n\\\"aped\\\\\"", "\"\\ud83d\\ude00 smile\"",
      "\"\\ud83d\"", "\"\\udc00\"", "\"caf\xC3\xA9\"", "\"\xE2\x80\x83\"", "0", "7", "-3", "2.5", "1e3",
      "18446744073709551615", "18446744073709551616", "true", "false", "null", "[]", "[1,\"a\",{}]", "{}",
      "{\"to_session\":\"s2\"}", "{\"to_session\":4}", "{\"to_session\":\"s\\u0033\",\"to_session\":\"s4\"}",
      "{\"x\":{\"to_session\":\"no\"}}", "\"tab\there\"", "\"bad\\q\""};
  // Mostly bytes that carry meaning in JSON, plus a raw control character and 0xEF, which usually
  // breaks the UTF-8 and makes `expect_same` skip the line.
  const std::string noise = "{}[],:\"\\ \t\r0-.eE+u\x01\xEF";
  jiv::testing::FuzzInput fuzz(77);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  for (int n = 0; n < 20000; ++n) {
    std::string line = "{";
    const int members = static_cast<int>(rng() % 6);
    for (int m = 0; m < members; ++m) {
      if (m > 0) line += rng() % 8 == 0 ? " , " : ",";
      line += pick(keys);
      line += rng() % 8 == 0 ? " : " : ":";
      line += pick(values);
    }
    line += "}";
    if (rng() % 3 == 0) {
      // The position may equal the line's length, so an insertion can land after the closing
      // brace; erasing and overwriting check for that and then leave the line as it was.
      const std::size_t at = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0: line.insert(at, 1, noise[rng() % noise.size()]); break;
        case 1: if (at < line.size()) line.erase(at, 1); break;
        default: if (at < line.size()) line[at] = noise[rng() % noise.size()];
      }
    }
    expect_same(line);
    // Stops at the first line that differs, since the loop would otherwise run on through the rest
    // of the 20,000.
    if (HasFailure()) return;
  }
  // And the random documents of the shared fuzz source, which nest deeper.
  for (int n = 0; n < 3000; ++n) {
    expect_same(fuzz.json(4));
    // With a valid body beside it, the random value lands where "to_session" is looked up, and a
    // well-formed one gives a row whose fields can be compared.
    expect_same("{\"body\":\"x\",\"meta\":" + fuzz.json(3) + "}");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace jiv::provenance
