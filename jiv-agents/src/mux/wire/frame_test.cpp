/*
 * Exercises framing over real socket pairs and through the assembler: byte layout, caps, malformed
 * bodies, stalls, deadlines and the version floor. The same streams go through the blocking reader
 * and the byte-by-byte assembler, and both must give the same bodies and the same final error.
 * Stall tests replace the clock, so they count clock readings instead of waiting out the real
 * limit.
 */
#include "mux/wire/frame.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/version/version.h"
#include "mux/wire/version_check.h"

namespace jiv::proto {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets; the tests read from `a` and write to `b`. Both ends are
// closed on destruction.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_b() {
    ::close(b);
    // Marks the end as closed, so the destructor does not close a descriptor number that may since
    // have been reused.
    b = -1;
  }
  void send_b(std::string_view bytes) const { ASSERT_EQ(::write(b, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void timeout_a(std::chrono::milliseconds ms) const {
    // The seconds field stays 0, so `ms` must be below 1000: 200 ms becomes 200000 microseconds.
    timeval tv{0, static_cast<suseconds_t>(ms.count() * 1000)};
    ASSERT_EQ(::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }
};

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both indexes between 0 and 15 for bytes above 0x7f too.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// What the blocking reader makes of a stream: each body, then the first error.
std::vector<std::string> blocking_reads(const std::string& stream) {
  Pair p;
  // Writing from a second thread lets a stream larger than the socket's buffer go through while
  // this one reads. Shutting down the write side is what ends the loop below.
  std::thread writer([&] {
    (void)!::write(p.b, stream.data(), stream.size());
    ::shutdown(p.b, SHUT_WR);
  });
  std::vector<std::string> out;
  for (;;) {
    auto body = read_body_sync(p.a);
    if (!body) {
      out.push_back("error: " + body.error().message());
      break;
    }
    out.push_back(*body);
  }
  writer.join();
  return out;
}

// What the assembler makes of the same stream fed one byte at a time.
std::vector<std::string> assembled_reads(const std::string& stream) {
  FrameAssembler a;
  std::vector<std::string> out;
  // Takes every body that is ready; false means an error was recorded and the stream is finished.
  auto drain = [&] {
    while (auto r = a.next()) {
      if (!*r) {
        out.push_back("error: " + r->error().message());
        return false;
      }
      out.push_back(**r);
    }
    return true;
  };
  for (char c : stream) {
    a.feed(std::string_view(&c, 1));
    if (!drain()) return out;
  }
  if (!drain()) return out;
  // The assembler reports no error when the stream ends between frames, where the blocking reader
  // says closed. The fallback evens that out so the two lists can be compared.
  out.push_back("error: " + a.end_of_stream().value_or(ProtoError::closed()).message());
  return out;
}

TEST(MuxFrame, EncodesBigEndianLengthThenCompactBody) {
  auto f = encode(Json("Detach"));
  ASSERT_TRUE(f);
  // The JSON string counts its quotes: 6 letters and 2 quotes make the length 8.
  EXPECT_EQ(hex(*f), "000000082244657461636822");
  auto obj = encode(Json::parse(R"({"Resize": {"rows": 40, "cols": 120}})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->substr(4), R"({"Resize":{"rows":40,"cols":120}})");
  // Without the spaces of the input the body is 33 bytes, 0x21.
  EXPECT_EQ(hex(obj->substr(0, 4)), "00000021");
}

TEST(MuxFrame, StreamsReadTheSameWholeAndByteByByte) {
  const std::string two = unhex("000000082244657461636822") + unhex("00000007") + R"({"a":1})";
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
  };
  // The cases cover an end on a frame boundary, inside a header and inside a body. The length
  // 02000001 is 33554433, one more than the cap, and is refused from the header alone. A zero
  // length is a valid frame here; it is parse_body that refuses an empty body.
  const std::vector<Case> cases = {
      {"frames then end between frames", two, {"\"Detach\"", R"({"a":1})", "error: peer closed the connection"}},
      {"end after two header bytes", two + unhex("0000"), {"\"Detach\"", R"({"a":1})", "error: peer closed the connection"}},
      {"end inside a body", unhex("00000005") + "\"ab", {"error: peer closed the connection"}},
      {"over the cap by one", unhex("02000001") + "xyz", {"error: message of 33554433 bytes exceeds the 33554432-byte cap"}},
      {"empty body frames fine", unhex("00000000"), {"", "error: peer closed the connection"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocking_reads(c.stream), c.want) << c.name;
    EXPECT_EQ(assembled_reads(c.stream), c.want) << c.name;
  }
}

TEST(MuxFrame, BodiesThatAreNotOneJsonValueAreMalformed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "malformed message: "},
      {R"({"Resize":{"rows":1,"rows":2,"cols":3}})", "malformed message: duplicate field `rows`"},
      {R"("Detach" x)", "malformed message: trailing characters"},
      {R"({"Detach":)", "malformed message: "},
  };
  // Only the start of the message is compared, since the rest of some texts is the parser's own
  // wording.
  for (const auto& [body, prefix] : cases) {
    auto v = parse_body(body);
    ASSERT_FALSE(v) << body;
    EXPECT_EQ(v.error().kind, ProtoError::Kind::json) << body;
    EXPECT_EQ(v.error().message().substr(0, prefix.size()), prefix) << body << " -> " << v.error().message();
  }
  // The same refusal on the blocking path, not only on a parsed body.
  Pair p;
  // frame_body does not look at the JSON, so it can frame a body that the reader must refuse.
  p.send_b(*frame_body(R"({"Resize":{"rows":1,"rows":2,"cols":3}})"));
  auto r = read_msg_sync(p.a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProtoError::Kind::json);
}

TEST(MuxFrame, OversizedHeaderLeavesTheBodyUnread) {
  Pair p;
  p.send_b(unhex("02000001") + "rest");
  auto r = read_body_sync(p.a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProtoError::Kind::too_large);
  EXPECT_EQ(r.error().length, 33554433u);
  char buf[8];
  // Exactly the four bytes after the header are still in the socket, so the refusal came before
  // any body read.
  ASSERT_EQ(::read(p.a, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "rest");
}

TEST(MuxFrame, ReaderCapIsAParameter) {
  Pair p;
  ReadOptions small;
  small.cap = 64 * 1024;
  // The string's two quotes bring 65 * 1024 = 66560 up to the 66562 bytes in the expected message.
  std::thread w([&] { (void)write_msg_sync(p.b, Json(std::string(65 * 1024, 'a'))); });
  auto r = read_body_sync(p.a, small);
  w.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message of 66562 bytes exceeds the 65536-byte cap");
}

TEST(MuxFrame, BodyOfExactlyTheCapDecodes) {
  Pair p;
  // The quotes are part of the body, so kMaxBody - 2 letters fill the cap exactly; the limit is
  // inclusive.
  const std::string body = "\"" + std::string(kMaxBody - 2, 'a') + "\"";
  auto f = frame_body(body);
  ASSERT_TRUE(f);
  EXPECT_EQ(hex(f->substr(0, 4)), "02000000");
  // A frame of this size needs a reader draining the socket while it is written.
  std::thread w([&] { (void)write_frame_sync(p.b, *f); });
  auto r = read_msg_sync(p.a);
  w.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get_ref<const std::string&>().size(), kMaxBody - 2);
}

TEST(MuxFrame, OversizedMessageIsRefusedAndNothingIsWritten) {
  Pair p;
  // No writer thread is needed, because the size is refused before the first write.
  auto w = write_msg_sync(p.b, Json(std::string(40u * 1024 * 1024, 'a')));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ProtoError::Kind::too_large);
  EXPECT_EQ(w.error().length, 40u * 1024 * 1024 + 2);
  // The stream is still usable: the next frame is the first the reader sees.
  ASSERT_TRUE(write_msg_sync(p.b, Json("Detach")));
  auto r = read_msg_sync(p.a);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json("Detach"));
}

// A clock that moves one second each time the stall rule asks it.
struct SteppingClock {
  int calls = 0;
  StallClock fn() {
    // The lambda keeps a pointer to this object, which must outlive the reader that uses it. The
    // first reading is 0 s, since the counter is raised afterwards.
    return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(calls++); };
  }
};

TEST(MuxFrame, StartedFrameThatStallsIsGivenUp) {
  Pair p;
  p.timeout_a(200ms);
  // Three of the four header bytes count as a started frame, so the time-outs that follow go to
  // the stall rule.
  p.send_b(unhex("000000"));
  SteppingClock clock;
  ReadOptions o;
  o.clock = clock.fn();
  auto r = read_body_sync(p.a, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: frame read stalled mid-frame; stream is desynchronised");
  EXPECT_EQ(r.error().io_errno, ECONNABORTED);
  // Time-outs at 0 s and 1 s are waited through; the one at 2 s gives up.
  EXPECT_EQ(clock.calls, 3);
}

TEST(MuxFrame, SilentPeerGetsTheTimeOutAtOnce) {
  Pair p;
  p.timeout_a(200ms);
  SteppingClock clock;
  ReadOptions o;
  o.clock = clock.fn();
  auto r = read_body_sync(p.a, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProtoError::Kind::io);
  EXPECT_TRUE(r.error().io_errno == EAGAIN || r.error().io_errno == EWOULDBLOCK);
  // The very first time-out is returned before the stall rule is asked, hence no clock reading.
  EXPECT_EQ(clock.calls, 0);
}

TEST(MuxFrame, StallRuleGivesUpPastTheTimeOutCountOnAFrozenClock) {
  // With time standing still the elapsed-time limit can never be met, so only the count can end
  // the wait.
  StallRule rule([] { return std::chrono::steady_clock::time_point{}; });
  for (uint32_t i = 0; i < kStallTimeouts; ++i) ASSERT_FALSE(rule.timed_out()) << i;
  EXPECT_TRUE(rule.timed_out());
  rule.reset();
  // The count would still be past its limit without the reset.
  EXPECT_FALSE(rule.timed_out());
}

TEST(MuxFrame, AssemblerStallsLikeTheBlockingReader) {
  SteppingClock clock;
  FrameAssembler a(kMaxBody, clock.fn());
  EXPECT_FALSE(a.timed_out());  // nothing started: a quiet connection is no fault
  a.feed(unhex("000000"));
  // These two calls read 0 s and 1 s; the third reads 2 s and reaches kStallTime. The idle call
  // above took no reading, or the error would come one call sooner.
  EXPECT_FALSE(a.timed_out());
  EXPECT_FALSE(a.timed_out());
  auto e = a.timed_out();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "io error: frame read stalled mid-frame; stream is desynchronised");
  // These bytes would complete the header to length 8 and supply the whole body, so only the
  // earlier failure can hold the frame back.
  a.feed(unhex("08") + "\"Detach\"");
  EXPECT_FALSE(a.next()) << "nothing is yielded after the stream is lost";
}

TEST(MuxFrame, TimeLimitedReadYieldsTheFrameTheElapsedOutcomeOrTheEnd) {
  const auto soon = [] { return std::chrono::steady_clock::now() + 100ms; };
  {
    Pair p;
    p.send_b(*frame_body("{\"Bye\":{\"reason\":\"x\"}}"));
    p.send_b(*frame_body("1"));
    auto r = read_body_until(p.a, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "{\"Bye\":{\"reason\":\"x\"}}");
    // Both frames were already in the socket, so this read succeeds only if the first one stopped
    // at its own last byte.
    auto next = read_body_until(p.a, soon());
    ASSERT_TRUE(next && *next) << "the bytes after a whole frame are left for the next read";
    EXPECT_EQ(**next, "1");
  }
  {
    Pair p;
    auto silent = read_body_until(p.a, soon());
    ASSERT_TRUE(silent);
    // Success with an empty optional: running out of time is an outcome, not an error.
    EXPECT_FALSE(*silent);
    // The header announces 9 bytes and only 4 follow. The explicit size is needed because the
    // literal begins with zero bytes.
    p.send_b(std::string("\x00\x00\x00\x09{\"a\"", 8));
    auto cut = read_body_until(p.a, soon());
    ASSERT_TRUE(cut);
    EXPECT_FALSE(*cut) << "a frame cut off by the deadline is abandoned";
  }
  {
    Pair p;
    p.send_b(std::string("\x00\x00", 2));
    // Two header bytes are still readable after the close; the end is reported once they are used
    // up.
    p.close_b();
    auto closed = read_body_until(p.a, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "peer closed the connection");
  }
  {
    Pair p;
    // No body is sent, so waiting for one would run into the deadline instead of giving the size
    // error.
    p.send_b(std::string("\x02\x00\x00\x01", 4));
    auto big = read_body_until(p.a, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "message of 33554433 bytes exceeds the 33554432-byte cap");
  }
}

TEST(MuxWireVersion, FloorIsServedAndBelowIsRefused) {
  // 58 is the floor itself, 109 the server's own version, and 500 shows that a newer client is not
  // turned away.
  for (uint32_t v : {58u, 109u, 500u}) EXPECT_TRUE(check_attach_version(v, "b")) << v;
  auto r = check_attach_version(57, "0.1-old");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "protocol version mismatch: client 0.1-old speaks v57, server " + std::string(version::text()) +
                           " speaks v109. The client is below the compatibility floor v58 - update jiv and re-run the attach.");
}

}  // namespace
}  // namespace jiv::proto
