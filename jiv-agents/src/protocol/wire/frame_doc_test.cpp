#include "protocol/wire/frame_doc.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "protocol/wire/protocol.h"

namespace jiv::protocol {
namespace {

const std::string kHead = R"({"id":7,"method":"agent.status","params":)";

// A request of about `size` bytes whose parameters are `unit` repeated inside an array.
std::string request_of_units(const std::string& unit, size_t size) {
  std::string body = kHead + "[";
  body.reserve(size);
  while (body.size() + 2 * unit.size() + 3 <= size) body.append(unit).push_back(',');
  body.append(unit).append("]}");
  return body;
}

TEST(FrameDoc, DenseFramesAreRefusedAtBothReadersAndLargeTextIsRead) {
  // Each of these is about 16 MiB of text that would take many times that once
  // built: an array of empty objects, of empty arrays, of zeros, of short keys.
  struct Case {
    std::string name;
    std::string unit;
  };
  for (const auto& c :
       std::vector<Case>{{"objects", "{}"}, {"arrays", "[]"}, {"zeros", "0"}, {"members", R"({"k":1})"}}) {
    std::string body = request_of_units(c.unit, kMaxFrame);
    ASSERT_LE(body.size(), kMaxFrame);
    auto req = decode_request(body);
    ASSERT_FALSE(req) << c.name;
    EXPECT_EQ(req.error().message(),
              "malformed json frame: document too large: its decoded value would take more than 67108864 bytes")
        << c.name;
    // The client's reader of answers holds to the same bound.
    std::string answer = R"({"id":1,"result":)" + body.substr(kHead.size());
    auto resp = decode_response(answer);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().kind, ProtocolError::Kind::json) << c.name;
  }
  // One object of a million distinct members: refused as well, and found so
  // without walking the members once per key.
  std::string keys = kHead + "{";
  for (size_t i = 0; keys.size() + 24 < kMaxFrame; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  keys += "}";
  auto many = decode_request(keys);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message().rfind("malformed json frame: document too large", 0), 0u) << many.error().message();
  // A frame of one long text is well inside the bound, on both sides.
  std::string text(kMaxFrame - kHead.size() - 3, 'x');
  ASSERT_OK_AND_ASSIGN(auto req, decode_request(kHead + "\"" + text + "\"}"));
  EXPECT_EQ(req.id, 7u);
  EXPECT_EQ(req.params.get_ref<const std::string&>(), text);
  ASSERT_OK_AND_ASSIGN(auto resp, decode_response(R"({"id":2,"result":")" + text + "\"}"));
  ASSERT_TRUE(resp.result);
  EXPECT_EQ(resp.result->get_ref<const std::string&>().size(), text.size());
  // So is an ordinary many-valued document a tenth of the frame limit in size.
  ASSERT_OK(
      decode_request(request_of_units(R"({"name":"agent-0001","status":"running","pid":12345})", kMaxFrame / 10)));
}

// Frames up to kPlainFrameBytes are read by the plain reader, which keeps no
// memory account: the densest such frames must be ones the checked pass (which
// a single \u escape sends them to) accepts too, with the same value.
TEST(FrameDoc, TheDensestFramesThePlainReaderTakesPassTheMemoryBound) {
  std::string wide = "{";  // distinct short keys in one indexed object, each over an empty array
  for (size_t i = 0; wide.size() + 16 < kPlainFrameBytes - kHead.size(); ++i) wide += "\"" + std::to_string(i) + "\":[],";
  wide.back() = '}';
  for (const std::string& unit : {std::string("[]"), std::string("{}"), std::string("0"), std::string(R"({"k":[]})")}) {
    const std::string plain = request_of_units(unit, kPlainFrameBytes);
    ASSERT_LE(plain.size(), kPlainFrameBytes);
    ASSERT_GT(plain.size() + 2 * unit.size() + 3, kPlainFrameBytes) << unit;
    // The same frame with one escaped text in front, a few bytes larger.
    const std::string checked = std::string(plain).insert(kHead.size() + 1, R"("\u0030",)");
    ASSERT_OK_AND_ASSIGN(auto fast, decode_request(plain));
    ASSERT_OK_AND_ASSIGN(auto slow, decode_request(checked));
    EXPECT_EQ(fast.params.size() + 1, slow.params.size()) << unit;
    EXPECT_EQ(fast.params.back(), slow.params.back()) << unit;
  }
  const std::string plain_wide = kHead + wide + "}";
  ASSERT_LE(plain_wide.size(), kPlainFrameBytes);
  std::string checked_wide = plain_wide;
  checked_wide.replace(checked_wide.rfind("[]"), 2, R"("\u0030")");
  ASSERT_OK_AND_ASSIGN(auto fast, decode_request(plain_wide));
  ASSERT_OK(decode_request(checked_wide));
  EXPECT_EQ(fast.params.size(), std::count(wide.begin(), wide.end(), ':'));
  // A repeated record field is refused on the fast road as on the checked one.
  auto twice = decode_request(R"({"id":1,"method":"m","params":{},"method":"n"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "malformed json frame: duplicate field `method`");
  // So a plain frame and the same frame the checked pass reads decode alike.
  const std::string body = R"({"id":3,"method":"agent.truth","params":{"handles":["a","b"],"n":-4,"e":"x\ty"}})";
  ASSERT_OK_AND_ASSIGN(auto a, decode_request(body));
  ASSERT_OK_AND_ASSIGN(auto b, decode_request(std::string(body).insert(body.size() - 2, R"(,"f":"\u0030")")));
  b.params.erase("f");
  EXPECT_EQ(a.params, b.params);
  EXPECT_EQ(a.method, b.method);
}

TEST(FrameDoc, OneParseKeepsTheDecodersTexts) {
  const RecordFields request{{"id", "method", "params"}, {}, {}};
  const RecordFields response{{"id", "result", "error"}, "error", {"code", "message"}};
  struct Case {
    std::string body;
    const RecordFields* record;
    std::string text;  // empty: parses
  };
  std::vector<Case> cases = {
      // A syntax error is named before a repeated field that came first.
      {R"({"id":1,"id":2,"method":)", &request,
       "parse error at line 1, column 25: syntax error while parsing value - unexpected end of input"},
      {R"({"id":1,"method":"a","id":2})", &request, "duplicate field `id`"},
      // Only the record's own fields are watched, at their own level.
      {R"({"id":1,"method":"a","params":{"id":1,"id":2},"x":1,"x":2})", &request, ""},
      {R"({"id":1,"error":{"code":"busy","code":"busy","message":"m"}})", &response, "duplicate field `code`"},
      {R"({"id":1,"result":{"code":1,"code":2}})", &response, ""},
      {R"({"id":1} x)", &request,
       "parse error at line 1, column 10: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    auto doc = parse_frame_doc(c.body, *c.record);
    if (c.text.empty()) {
      EXPECT_TRUE(doc) << c.body << ": " << (doc ? "" : doc.error());
    } else {
      ASSERT_FALSE(doc) << c.body;
      EXPECT_EQ(doc.error().rfind(c.text, 0), 0u) << c.body << ": " << doc.error();
    }
  }
  // A repeated key elsewhere keeps its first place and its last value, in a
  // small object and in one large enough to be indexed.
  ASSERT_OK_AND_ASSIGN(auto doc, parse_frame_doc(R"({"a":{"x":1,"y":2,"x":3}})", request));
  EXPECT_EQ(doc.dump(), R"({"a":{"x":3,"y":2}})");
  std::string large = "{";
  for (int i = 0; i < 1000; ++i) large += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += R"("m500":"again","m999":"last"})";
  ASSERT_OK_AND_ASSIGN(auto big, parse_frame_doc(large, request));
  const auto& members = big.get_ref<const json_text::Json::object_t&>();
  ASSERT_EQ(members.size(), 1000u);
  EXPECT_EQ(members.begin()[0].first, "m0");
  EXPECT_EQ(members.begin()[500].first, "m500");
  EXPECT_EQ(members.begin()[500].second, "again");
  EXPECT_EQ(members.begin()[501].second, 501);
  EXPECT_EQ(members.begin()[999].first, "m999");
  EXPECT_EQ(members.begin()[999].second, "last");
}

}  // namespace
}  // namespace jiv::protocol
