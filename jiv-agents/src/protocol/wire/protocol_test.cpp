/*
 * Pins the supervisor codec down to the byte: what it writes, what it accepts or refuses and with
 * which text, and how frames behave on a socket. The body tests work on strings alone, through the
 * encoders and decoders. The framing tests compare the framed forms with frame() over a JSON text
 * built separately, so both paths have to agree. The stream tests put a connected socket pair
 * under the read and write functions, and their frame reads carry a deadline so that a stuck read
 * fails instead of hanging.
 */
#include "protocol/wire/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"

namespace jiv::protocol {
namespace {

using namespace std::chrono_literals;

// Two connected stream sockets, closed with the test. A test that closes an end itself must set
// that member to -1, or the destructor closes the same number again, which may by then belong to
// another descriptor.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(Protocol, RequestKeepsItsKeyOrderAndItsNullParams) {
  Request r;
  r.id = 1;
  r.method = "agent.status";
  EXPECT_EQ(request_body(r), R"({"id":1,"method":"agent.status","params":{}})");
  // Null params are written as null, not left out; a default Request carries an empty object
  // instead.
  r.params = nullptr;
  EXPECT_EQ(request_body(r), R"({"id":1,"method":"agent.status","params":null})");
  r.params = {{"name", "é"}};
  EXPECT_EQ(request_body(r), "{\"id\":1,\"method\":\"agent.status\",\"params\":{\"name\":\"\xC3\xA9\"}}");
}

TEST(Protocol, RequestDecoding) {
  // The members come in another order than the encoder writes and one is unknown; both are
  // accepted. Missing params decode to null, not to the empty object a fresh Request starts with.
  ASSERT_OK_AND_ASSIGN(auto ok, decode_request(R"({"method":"agent.list","id":7,"extra":1})"));
  EXPECT_EQ(ok.id, 7u);
  EXPECT_TRUE(ok.params.is_null());
  // The text is compared whole, so the decoder's wording is part of what these cases fix,
  // including the type name and the offending value.
  struct Bad {
    std::string body;
    std::string text;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"id":1})", "malformed json frame: missing field `method`"},
           {R"({"method":"x"})", "malformed json frame: missing field `id`"},
           {R"({"id":1,"id":2,"method":"x"})", "malformed json frame: duplicate field `id`"},
           {R"("text")", "malformed json frame: invalid type: string \"text\", expected struct Request"},
           {R"({"id":-1,"method":"x"})", "malformed json frame: invalid value: integer `-1`, expected u64"},
       }) {
    auto r = decode_request(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().message(), b.text);
  }
  EXPECT_FALSE(decode_request(""));
}

TEST(Protocol, ResponseDecoding) {
  ASSERT_OK_AND_ASSIGN(auto null_result, decode_response(R"({"id":1,"result":null})"));
  // The optional is filled and holds JSON null, so a null result is a success. A null error, in
  // the refused cases below, counts as no error at all.
  ASSERT_TRUE(null_result.result);
  EXPECT_TRUE(null_result.result->is_null());
  EXPECT_FALSE(null_result.error);

  ASSERT_OK_AND_ASSIGN(auto err, decode_response(R"({"id":3,"error":{"code":"busy","message":"m"}})"));
  ASSERT_TRUE(err.error);
  EXPECT_EQ(err.error->code, ErrorCode::busy);
  EXPECT_EQ(err.error->message(), "m");
  // An error code is also read from an object whose single key is the code's name, and the whole
  // error from an array in the order code, message.
  ASSERT_OK_AND_ASSIGN(auto obj_code,
                       decode_response(R"({"id":3,"error":{"code":{"lock_timeout":null},"message":"m"}})"));
  ASSERT_TRUE(obj_code.error);
  EXPECT_EQ(obj_code.error->code, ErrorCode::lock_timeout);
  ASSERT_OK_AND_ASSIGN(auto arr, decode_response(R"({"id":3,"error":["internal","m"]})"));
  ASSERT_TRUE(arr.error);
  EXPECT_EQ(arr.error->code, ErrorCode::internal);

  // White space after the document is allowed; the refused cases below show that any other
  // trailing text is not.
  EXPECT_OK(decode_response("{\"id\":1,\"result\":{}}  \n"));
  // Only the start of the message is fixed here: the unknown-variant text goes on to list more
  // codes, and the trailing-text case leaves the parser's detail open.
  struct Bad {
    std::string body;
    std::string text_prefix;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"id":1})", "malformed json frame: response carries neither `result` nor `error`"},
           {R"({"id":1,"error":null})", "malformed json frame: response carries neither `result` nor `error`"},
           {R"({"id":1,"result":1,"error":{"code":"busy","message":"m"}})",
            "malformed json frame: response carries both `result` and `error`"},
           {R"({"id":1,"error":{"code":"nope","message":"m"}})",
            "malformed json frame: unknown variant `nope`, expected one of `malformed_frame`, `unknown_method`"},
           {R"({"id":1,"error":{"code":"busy","code":"busy","message":"m"}})",
            "malformed json frame: duplicate field `code`"},
           {R"(null)", "malformed json frame: invalid type: null, expected struct Wire"},
           {R"({"id":1,"result":{}}x)", "malformed json frame: "},
           {R"({"result":{}})", "malformed json frame: missing field `id`"},
       }) {
    auto r = decode_response(b.body);
    ASSERT_FALSE(r) << b.body;
    // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
    // test.
    EXPECT_EQ(r.error().message().rfind(b.text_prefix, 0), 0u) << r.error().message();
  }
}

// The warning member rides after the result or error: an answer without one
// is written exactly as before, and a reader takes it only as text.
TEST(Protocol, AWarningTravelsAfterTheAnswerOnlyWhenThereIsOne) {
  struct Case {
    Response resp;
    std::string body;
  };
  Response with_result = Response::ok(1, Json::object());
  with_result.warning = "store came up empty";
  Response with_error = Response::err(2, ErrorCode::internal, "m");
  with_error.warning = "w";
  for (const auto& c : std::vector<Case>{
           {Response::ok(1, Json::object()), R"({"id":1,"result":{}})"},
           {with_result, R"({"id":1,"result":{},"warning":"store came up empty"})"},
           {with_error, R"({"id":2,"error":{"code":"internal","message":"m"},"warning":"w"})"},
       }) {
    // Each case is checked in both directions: the response must encode to this text, and the text
    // must decode to the same warning and the same kind of answer.
    EXPECT_EQ(response_body(c.resp), c.body);
    ASSERT_OK_AND_ASSIGN(auto back, decode_response(c.body));
    EXPECT_EQ(back.warning, c.resp.warning) << c.body;
    EXPECT_EQ(back.error.has_value(), c.resp.error.has_value()) << c.body;
  }
  // A warning of the wrong type costs only the warning; the answer itself still decodes.
  for (const char* body : {R"({"id":1,"result":{},"warning":5})", R"({"id":1,"result":{},"warning":null})"}) {
    ASSERT_OK_AND_ASSIGN(auto r, decode_response(body));
    EXPECT_FALSE(r.warning) << body;
  }
  // A repeated warning is different: the duplicate check refuses the whole frame, even though a
  // single odd warning would be skipped.
  auto twice = decode_response(R"({"id":1,"result":{},"warning":"a","warning":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "malformed json frame: duplicate field `warning`");
}

// The framed forms are written straight into the send buffer; each must be the
// header plus exactly the compact text of the record built as a JSON object.
TEST(Protocol, FramedFormsAreTheHeaderAndTheCompactRecord) {
  // The reference encoder: it builds the record member by member in wire order, id first, and
  // dumps it, because the comparison below is byte for byte. An error takes precedence over a
  // result, and a response with neither gets a null result.
  auto as_object = [](const Response& r) {
    Json j = Json::object();
    j["id"] = r.id;
    if (r.error)
      j["error"] = Json{{"code", std::string(code_name(r.error->code))}, {"message", r.error->text}};
    else
      j["result"] = r.result ? *r.result : Json(nullptr);
    if (r.warning) j["warning"] = *r.warning;
    return json_text::compact_dumps(j, false);
  };
  // Quotes, a newline, a tab and a two-byte UTF-8 character: the direct writer must escape the
  // first three as the JSON library does and leave the last as raw bytes.
  Response quoted = Response::err(9, ErrorCode::busy, "a \"quoted\" line\n\xC3\xA9");
  quoted.warning = "tab\there";
  Response bare;  // neither result nor error: written as a null result
  bare.id = 4;
  // One value of each JSON kind, with the largest unsigned 64-bit number among them, which would
  // lose digits if it passed through a double.
  const Json mixed = Json::parse(R"({"f":1.5,"neg":-3,"big":18446744073709551615,"s":"\u00e9\"","a":[null,true,{}]})");
  for (const Response& r : std::vector<Response>{Response::ok(1, mixed), Response::ok(2, nullptr), quoted, bare,
                                                 Response::ok(UINT64_MAX, Json::array())}) {
    const std::string body = as_object(r);
    EXPECT_EQ(response_body(r), body);
    ASSERT_OK_AND_ASSIGN(auto framed, framed_response(r));
    ASSERT_OK_AND_ASSIGN(auto expected, frame(body));
    EXPECT_EQ(framed, expected) << body;
  }
  // The request path gets the same treatment; the quotes in the method name make sure that it is
  // escaped too and not copied in raw.
  Request req;
  req.id = 12;
  req.method = "agent.\"x\"";
  req.params = mixed;
  Json j = Json::object();
  j["id"] = req.id;
  j["method"] = req.method;
  j["params"] = req.params;
  EXPECT_EQ(request_body(req), json_text::compact_dumps(j, false));
  ASSERT_OK_AND_ASSIGN(auto framed, framed_request(req));
  ASSERT_OK_AND_ASSIGN(auto expected, frame(json_text::compact_dumps(j, false)));
  EXPECT_EQ(framed, expected);
  // Over the limit nothing is framed.
  auto over = framed_response(Response::ok(1, std::string(kMaxFrame, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ProtocolError::Kind::frame_too_large);
  // The length reported is that of the whole body: 17 bytes of {"id":1,"result": plus two quotes
  // and the closing brace add 20 to the kMaxFrame characters of the string.
  EXPECT_EQ(over.error().length, kMaxFrame + 20);
}

// Gives balanced empty arrays, so nested_arrays(3) is [[[]]].
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A hostile local peer can send a frame of ~100 KB nested tens of thousands
// deep; the decoder refuses it as a malformed frame instead of building (and
// later copying) a value that deep.
TEST(Protocol, FramesNestedPastTheLimitAreMalformed) {
  const std::string head = R"({"id":1,"method":"agent.status","params":)";
  // The frame's own object is one level, so params may nest one less than the limit.
  std::string deepest = nested_arrays(json_text::kMaxDepth - 1);
  ASSERT_OK_AND_ASSIGN(auto ok, decode_request(head + deepest + "}"));
  EXPECT_EQ(ok.params, json_text::parse(deepest).value());
  // The deepest accepted value must also survive being encoded again, unchanged.
  EXPECT_EQ(request_body(ok), head + deepest + "}");

  struct Bad {
    std::string body;
    std::string text;
  };
  // The error column is where the limit is crossed. The frame's object already uses one level, so
  // bracket number kMaxDepth after the head is the first one too deep, whatever follows it; that
  // is why 50000 levels report the same column as kMaxDepth levels.
  const std::string column = std::to_string(head.size() + json_text::kMaxDepth);
  for (const auto& b : std::vector<Bad>{
           {head + nested_arrays(json_text::kMaxDepth) + "}",
            "malformed json frame: recursion limit exceeded at line 1 column " + column},
           {head + nested_arrays(50000) + "}",
            "malformed json frame: recursion limit exceeded at line 1 column " + column},
           // Too deep wins over a duplicate that would come later in the frame.
           {head + nested_arrays(200) + R"(,"id":2})",
            "malformed json frame: recursion limit exceeded at line 1 column " + column},
       }) {
    auto r = decode_request(b.body);
    ASSERT_FALSE(r) << b.body.substr(0, 60);
    EXPECT_EQ(r.error().message(), b.text);
  }
  auto resp = decode_response(R"({"id":1,"result":)" + nested_arrays(50000) + "}");
  ASSERT_FALSE(resp);
  // The same sum for a response: its head is 17 characters, and 17 + 127 levels gives column 144.
  EXPECT_EQ(resp.error().message(), "malformed json frame: recursion limit exceeded at line 1 column 144");
}

TEST(Protocol, FrameLimitIsInclusiveOnBothSides) {
  // A body of exactly the limit passes. It is only spaces, since frame() measures the body and
  // does not parse it.
  EXPECT_OK(frame(std::string(kMaxFrame, ' ')));
  auto over = frame(std::string(kMaxFrame + 1, ' '));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "frame exceeds max size: 16777217 > 16777216");
  // The read side refuses on the header alone: four 0xff bytes are 4294967295, and no body is
  // needed to reject that.
  unsigned char max_hdr[4] = {0xff, 0xff, 0xff, 0xff};
  auto big = header_length(max_hdr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "frame exceeds max size: 4294967295 > 16777216");
}

TEST(Protocol, OversizedWriteSendsNothing) {
  Pair p;
  auto w = write_frame(p.a, std::string(kMaxFrame + 1, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().error.kind, ProtocolError::Kind::frame_too_large);
  ::close(p.a);
  // The end was closed by hand, so the destructor must not close it again.
  p.a = -1;
  char c;
  // A closed stream peer reads as 0 only once all sent bytes are consumed, so 0 on the first read
  // proves that not even the header went out.
  EXPECT_EQ(::recv(p.b, &c, 1, 0), 0);  // nothing reached the socket before the close
}

TEST(Protocol, RoundTripAndEarlyClose) {
  Pair p;
  // Both frames go through the same end one after the other, so read_request has to stop exactly
  // at the end of its frame for read_response to find the next one.
  std::thread writer([&] {
    Request r;
    r.method = "agent.status";
    ASSERT_OK(write_request(p.a, r));
    ASSERT_OK(write_response(p.a, Response::err(1, ErrorCode::shutting_down, "bye")));
  });
  auto req = read_request(p.b, std::chrono::steady_clock::now() + 5s);
  auto resp = read_response(p.b, std::chrono::steady_clock::now() + 5s);
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_OK(req);
  EXPECT_EQ(req->method, "agent.status");
  ASSERT_OK(resp);
  ASSERT_TRUE(resp->error);
  EXPECT_EQ(resp->error->code, ErrorCode::shutting_down);
  EXPECT_EQ(response_body(*resp), R"({"id":1,"error":{"code":"shutting_down","message":"bye"}})");

  // Two header bytes, then the peer goes away.
  ::send(p.a, "\x05\x00", 2, 0);
  ::close(p.a);
  p.a = -1;
  // The peer closed halfway through the 4-byte header, which must be reported as a cut connection
  // and not as a time-out.
  auto cut = read_frame(p.b, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error.message(), "connection closed before a full frame was read");
}

TEST(Protocol, ReadGivesUpAtTheDeadline) {
  Pair p;
  auto t0 = std::chrono::steady_clock::now();
  auto r = read_frame(p.b, t0 + 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
  // The lower bound allows 10 ms of slack under the 200 ms deadline; it shows that the read really
  // waited. No upper bound is set, as a loaded machine may wake late.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
}

// The namespace match is exact and case-sensitive, so neither "Agent" nor "agents" counts. The
// verb is everything after the first dot: "agent.a.b" gives "a.b", and "agent." gives an empty
// verb, which is not the same as none.
TEST(Protocol, Namespaces) {
  EXPECT_EQ(namespace_of("agent.status"), Namespace::agent);
  EXPECT_EQ(namespace_of("channel.push_to_channel"), Namespace::channel);
  EXPECT_EQ(namespace_of("Agent.status"), Namespace::none);
  EXPECT_EQ(namespace_of("agents.status"), Namespace::none);
  EXPECT_EQ(namespace_of("status"), Namespace::none);
  EXPECT_EQ(verb_of("agent.a.b"), std::optional<std::string_view>("a.b"));
  EXPECT_EQ(verb_of("agent."), std::optional<std::string_view>(""));
  EXPECT_FALSE(verb_of("agent"));
}

}  // namespace
}  // namespace jiv::protocol
