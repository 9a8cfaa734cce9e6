// A seeded fuzz run of the wire decoder: a fixed number of hostile frames built
// from real requests and responses. Each must decode or be refused as a frame
// error, never throw or crash, and whatever decodes must survive its own
// encoding unchanged. The run is the same on every machine and every time.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/fuzz_input.h"
#include "protocol/wire/protocol.h"

namespace jiv::protocol {
namespace {

constexpr uint64_t kSeed = 0x6a6976'77697265;  // fixed: a failure is reproduced by rerunning
constexpr int kCases = 2500;

const std::vector<std::string> kSamples = {
    R"({"id":1,"method":"agent.status","params":{}})",
    R"({"id":7,"method":"agent.list","params":{"all":true,"names":["a","b"]}})",
    R"({"id":18446744073709551615,"method":"channel.push_to_channel","params":null})",
    R"({"id":2,"result":{"daemon":{"state":"serving","pid":12}}})",
    R"({"id":3,"error":{"code":"busy","message":"m"}})",
    R"({"id":4,"error":{"code":{"lock_timeout":null},"message":"waited"}})",
    R"({"id":5,"error":["internal","m"]})",
};

std::string preview(const std::string& s) {
  std::string p = s.substr(0, 120);
  for (auto& c : p)
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
  return p + (s.size() > 120 ? "... (" + std::to_string(s.size()) + " bytes)" : "");
}

TEST(DecodeFuzz, HostileFramesDecodeOrAreRefusedAndRoundTrip) {
  testing::FuzzInput fuzz(kSeed);
  int requests = 0, responses = 0, refused = 0;
  for (int i = 0; i < kCases; ++i) {
    std::string body = fuzz.next(kSamples);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + preview(body));
    try {
      auto req = decode_request(body);
      if (req) {
        ++requests;
        auto again = decode_request(request_body(*req));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->id, req->id);
        EXPECT_EQ(again->method, req->method);
        EXPECT_EQ(again->params, req->params);
      } else {
        EXPECT_EQ(req.error().kind, ProtocolError::Kind::json);
        EXPECT_EQ(req.error().message().rfind("malformed json frame: ", 0), 0u);
      }
      auto resp = decode_response(body);
      if (resp) {
        ++responses;
        EXPECT_NE(resp->result.has_value(), resp->error.has_value());
        auto again = decode_response(response_body(*resp));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->id, resp->id);
        EXPECT_EQ(again->result, resp->result);
        EXPECT_EQ(again->error.has_value(), resp->error.has_value());
        if (again->error && resp->error) {
          EXPECT_EQ(again->error->code, resp->error->code);
          EXPECT_EQ(again->error->text, resp->error->text);
        }
      } else {
        EXPECT_EQ(resp.error().kind, ProtocolError::Kind::json);
      }
      if (!req && !resp) ++refused;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the decoder threw: " << e.what();
    }
    if (HasFatalFailure()) return;
  }
  // The run reaches both sides of the decoder, not only its first refusal.
  EXPECT_GT(requests, kCases / 100);
  EXPECT_GT(responses, kCases / 100);
  EXPECT_GT(refused, kCases / 2);
}

TEST(DecodeFuzz, HostileBytesOnTheStreamEndInAnAnswerOrAnError) {
  testing::FuzzInput fuzz(kSeed + 1);
  for (int i = 0; i < 300; ++i) {
    std::string body = fuzz.next(kSamples);
    // Headers that lie about the length, in both directions, as well as true ones.
    uint32_t len = static_cast<uint32_t>(body.size());
    switch (fuzz.below(4)) {
      case 0:
        len = static_cast<uint32_t>(fuzz.below(uint64_t{1} << 26));
        break;
      case 1:
        len = len > 0 ? len - 1 : 0;
        break;
      default:
        break;
    }
    std::string bytes(4, '\0');
    for (int b = 0; b < 4; ++b) bytes[b] = static_cast<char>((len >> (8 * b)) & 0xff);
    bytes += body;
    SCOPED_TRACE("case " + std::to_string(i) + ": length " + std::to_string(len) + ", " + preview(body));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The peer sends everything and then ends its side, as a hostile client would.
    std::thread peer([&] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = ::send(fds[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;  // the reader gave up and closed its side
        done += static_cast<size_t>(w);
      }
      ::shutdown(fds[0], SHUT_WR);
    });
    try {
      auto r = read_request(fds[1], std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (!r) {
        EXPECT_FALSE(r.error().timed_out) << r.error().message();
        EXPECT_FALSE(r.error().message().empty());
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the reader threw: " << e.what();
    }
    ::shutdown(fds[1], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace jiv::protocol
