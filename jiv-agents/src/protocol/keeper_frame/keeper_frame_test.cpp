/*
 * Checks the frame codec against hand-written bytes and against its own encoders, then the session
 * id lookup against a table of argv lists. The hand-written buffers pin the wire layout, which a
 * round trip alone would not, since encoder and decoder could share the same mistake. Incomplete
 * buffers are tested separately from invalid ones because a reader must wait on the first and give
 * up on the second.
 */
#include "protocol/keeper_frame/keeper_frame.h"

#include <gtest/gtest.h>

namespace pk = jiv::pane_keeper;

namespace {

// Takes ints so that values above 0x7f can be listed without narrowing errors; zero bytes are kept
// because the string grows one character at a time.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

TEST(KeeperFrame, DecodesEachTagAndReportsWhatItConsumed) {
  // Four bytes are one short of a header; the fifth, completing a zero length, already makes a
  // whole frame with an empty body.
  EXPECT_EQ(pk::decode(bytes({1, 0, 0, 0})).kind, pk::Decode::need_more);
  auto empty_input = pk::decode(bytes({1, 0, 0, 0, 0}));
  ASSERT_EQ(empty_input.kind, pk::Decode::frame);
  EXPECT_EQ(empty_input.value.tag, pk::kInput);
  EXPECT_EQ(empty_input.consumed, 5u);

  // The trailing "tail" must be left alone: 5 header bytes and 4 of body give 9 consumed. 300
  // columns need both bytes of the field.
  auto resize = pk::decode(pk::encode_size(pk::kResize, 24, 300) + "tail");
  ASSERT_EQ(resize.kind, pk::Decode::frame);
  EXPECT_EQ(resize.value.rows, 24);
  EXPECT_EQ(resize.value.cols, 300);
  EXPECT_EQ(resize.consumed, 9u);

  // Four different bytes, so that any mix-up in byte order changes the value.
  auto exit = pk::decode(pk::encode_exit(0x01020304));
  ASSERT_EQ(exit.kind, pk::Decode::frame);
  EXPECT_EQ(exit.value.code, 0x01020304u);

  // The length of 3 keeps the embedded zero, which a plain C string would cut off.
  auto out = pk::decode(pk::encode(pk::kOutput, std::string("a\0b", 3)));
  ASSERT_EQ(out.kind, pk::Decode::frame);
  EXPECT_EQ(out.value.bytes, std::string("a\0b", 3));

  // The two body bytes mean nothing to this tag, yet they count towards the 7 consumed.
  auto hello = pk::decode(bytes({4, 2, 0, 0, 0, 'x', 'y'}));
  ASSERT_EQ(hello.kind, pk::Decode::frame);
  EXPECT_EQ(hello.consumed, 7u);
}

// The first three cases grow one buffer with unknown tag 9: partial header, then header without
// its announced byte, then complete. Only the last is an error; the others must not be judged
// early.
TEST(KeeperFrame, UnknownTagsAndWrongSizesAreErrorsOnlyOnceComplete) {
  struct Case {
    std::string buf;
    pk::Decode::Kind kind;
    std::string message;
  } cases[] = {
      {bytes({9, 1, 0, 0}), pk::Decode::need_more, ""},
      {bytes({9, 1, 0, 0, 0}), pk::Decode::need_more, ""},
      {bytes({9, 1, 0, 0, 0, 'z'}), pk::Decode::error, "frame tag 9 with 1 payload byte(s) is not a keeper frame"},
      {bytes({2, 3, 0, 0, 0, 1, 2, 3}), pk::Decode::error, "frame tag 2 with 3 payload byte(s) is not a keeper frame"},
      {bytes({7, 0, 0, 0, 0}), pk::Decode::error, "frame tag 7 with 0 payload byte(s) is not a keeper frame"},
      {bytes({0, 0, 0, 0, 0}), pk::Decode::error, "frame tag 0 with 0 payload byte(s) is not a keeper frame"},
  };
  for (const auto& c : cases) {
    auto d = pk::decode(c.buf);
    EXPECT_EQ(d.kind, c.kind) << c.message;
    EXPECT_EQ(d.message, c.message);
  }
}

// The first flag found settles the result, so the unusable `--resume` value hides the later
// `--session-id`. One extra character after a UUID is enough to reject it.
TEST(KeeperFrame, SessionIdFromArgvTable) {
  const std::string uuid = "12345678-1234-1234-1234-123456789abc";
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> want;
  } cases[] = {
      {{"claude", "--session-id", "abc"}, "abc"},
      {{"claude", "--session-id"}, std::nullopt},
      {{"claude", "--session-id", ""}, std::nullopt},
      {{"claude", "--session-id=v"}, "v"},
      {{"claude", "--resume", uuid}, uuid},
      {{"claude", "--resume", "not-a-uuid", "--session-id", "x"}, std::nullopt},
      {{"claude", "--conversation=" + uuid}, uuid},
      {{"claude", "--conversation=" + uuid + "x"}, std::nullopt},
      {{"sh", "-c", "true"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pk::session_id_from_argv(c.argv), c.want) << c.argv.back();
}

TEST(KeeperFrame, EveryTagRoundTrips) {
  // Eight bytes including a zero and 0xff, to show that bodies are treated as raw bytes and not as
  // text.
  const std::string bytes_payload("in\0put \xff", 8);
  struct Case {
    std::string encoded;
    pk::Frame want;
  } cases[] = {
      {pk::encode(pk::kInput, bytes_payload), {pk::kInput, bytes_payload, 0, 0, 0}},
      {pk::encode(pk::kInput), {pk::kInput, "", 0, 0, 0}},
      {pk::encode_size(pk::kResize, 40, 120), {pk::kResize, "", 40, 120, 0}},
      {pk::encode(pk::kEndChild), {pk::kEndChild, "", 0, 0, 0}},
      {pk::encode(pk::kHello), {pk::kHello, "", 0, 0, 0}},
      {pk::encode(pk::kInfo, R"({"argv":["claude"],"child_pid":7})"), {pk::kInfo, R"({"argv":["claude"],"child_pid":7})", 0, 0, 0}},
      {pk::encode(pk::kOutput, bytes_payload), {pk::kOutput, bytes_payload, 0, 0, 0}},
      {pk::encode_exit(0xfffffffe), {pk::kExit, "", 0, 0, 0xfffffffe}},
      {pk::encode_size(pk::kResized, 65535, 1), {pk::kResized, "", 65535, 1, 0}},
  };
  // All frames back to back on one stream, each decoded off the front in turn.
  std::string stream;
  for (const auto& c : cases) stream += c.encoded;
  for (const auto& c : cases) {
    // Decoding sees all the remaining frames, so a wrong `consumed` would also derail every frame
    // after this one.
    auto d = pk::decode(stream);
    ASSERT_EQ(d.kind, pk::Decode::frame) << int(c.want.tag);
    EXPECT_EQ(d.consumed, c.encoded.size()) << int(c.want.tag);
    EXPECT_EQ(d.value.tag, c.want.tag);
    EXPECT_EQ(d.value.bytes, c.want.bytes) << int(c.want.tag);
    EXPECT_EQ(d.value.rows, c.want.rows) << int(c.want.tag);
    EXPECT_EQ(d.value.cols, c.want.cols) << int(c.want.tag);
    EXPECT_EQ(d.value.code, c.want.code) << int(c.want.tag);
    // Dropping one byte must always mean waiting. For frames with no body the cut falls in the
    // header, for the others in the body.
    EXPECT_EQ(pk::decode(c.encoded.substr(0, c.encoded.size() - 1)).kind, pk::Decode::need_more) << int(c.want.tag);
    stream.erase(0, static_cast<size_t>(d.consumed));
  }
  EXPECT_TRUE(stream.empty());
  // Pins the exact bytes: tag 2, length 4, then 40 as 28 00 and 120 as 78 00 in hex.
  EXPECT_EQ(pk::encode_size(pk::kResize, 40, 120), bytes({2, 4, 0, 0, 0, 0x28, 0, 0x78, 0}));
}
