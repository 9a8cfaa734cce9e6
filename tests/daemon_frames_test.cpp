// Bad frames and unknown methods against a running daemon: each gets its error
// answer, and none of them crashes, stalls or bloats the daemon.
#include <poll.h>

#include "daemon_support.h"
#include "protocol/wire/protocol.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace std::chrono_literals;

// Sends raw bytes on a fresh connection and reads the one answer (none: closed without one).
std::optional<protocol::Response> exchange(const std::string& bytes, bool close_write = false) {
  int fd = connect_raw();
  EXPECT_GE(fd, 0);
  if (fd < 0) return std::nullopt;
  send_all(fd, bytes);
  if (close_write) ::shutdown(fd, SHUT_WR);
  auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 10s);
  ::close(fd);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<protocol::Response> call(const std::string& method) {
  protocol::Request req;
  req.method = method;
  return exchange(framed(protocol::request_body(req)));
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class DaemonFrames : public ::testing::Test {
 protected:
  void SetUp() override { pid_ = start_daemon(); }
  void TearDown() override {
    // Whatever the test sent, the daemon still answers.
    auto r = call("agent.status");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->result) << (r->error ? r->error->message() : "");
  }
  DaemonReaper reaper_;
  pid_t pid_ = -1;
};

TEST_F(DaemonFrames, BadFramesGetTheirErrorAnswers) {
  struct Case {
    std::string name;
    std::string bytes;
    protocol::ErrorCode code;
    std::string message_prefix;
    uint64_t id;
  };
  std::vector<Case> cases = {
      {"over 16 MiB", header(16777217), protocol::ErrorCode::malformed_frame,
       "frame exceeds max size: 16777217 > 16777216", 0},
      {"largest length", header(0xffffffffu), protocol::ErrorCode::malformed_frame,
       "frame exceeds max size: 4294967295 > 16777216", 0},
      {"empty body", header(0), protocol::ErrorCode::malformed_frame, "malformed json frame: ", 0},
      {"not json", framed("{nope"), protocol::ErrorCode::malformed_frame, "malformed json frame: ", 0},
      {"not a request", framed("[]"), protocol::ErrorCode::malformed_frame, "malformed json frame: ", 0},
      {"no method", framed("{\"id\":4}"), protocol::ErrorCode::malformed_frame,
       "malformed json frame: missing field `method`", 0},
      {"unknown namespace", framed("{\"id\":9,\"method\":\"agents.status\"}"), protocol::ErrorCode::unknown_method,
       "unknown namespace for method `agents.status`", 9},
  };
  for (auto& c : cases) {
    auto r = exchange(c.bytes);
    ASSERT_TRUE(r) << c.name;
    ASSERT_TRUE(r->error) << c.name;
    EXPECT_EQ(r->error->code, c.code) << c.name;
    EXPECT_EQ(r->error->message().rfind(c.message_prefix, 0), 0u) << c.name << ": " << r->error->message();
    EXPECT_EQ(r->id, c.id) << c.name;
  }
}

TEST_F(DaemonFrames, DeeplyNestedFramesAreMalformedAndTheDaemonLivesOn) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string head = R"({"id":3,"method":"agent.status","params":)";
  const std::string refusal = "malformed json frame: recursion limit exceeded at line 1 column " +
                              std::to_string(head.size() + json_text::kMaxDepth);
  // About 100 KB, 50,000 levels deep: in the parameters, and as the whole body.
  for (const auto& body : {head + nested(50000) + "}", nested(50000)}) {
    auto r = exchange(framed(body));
    ASSERT_TRUE(r && r->error);
    EXPECT_EQ(r->error->code, protocol::ErrorCode::malformed_frame);
    EXPECT_EQ(r->error->message().rfind("malformed json frame: recursion limit exceeded at line 1 column ", 0), 0u)
        << r->error->message();
  }
  auto in_params = exchange(framed(head + nested(json_text::kMaxDepth) + "}"));
  ASSERT_TRUE(in_params && in_params->error);
  EXPECT_EQ(in_params->error->message(), refusal);
  // Parameters one level shallower are a request like any other.
  auto deepest = exchange(framed(head + nested(json_text::kMaxDepth - 1) + "}"));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->id, 3u);
  EXPECT_TRUE(deepest->result) << (deepest->error ? deepest->error->message() : "");
  EXPECT_TRUE(alive(pid_));
  EXPECT_EQ(lock_pid(), pid_);
}

TEST_F(DaemonFrames, MethodsRouteByNamespaceAndVerb) {
  struct Case {
    std::string method;
    protocol::ErrorCode code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"status", protocol::ErrorCode::unknown_method, "unknown namespace for method `status`"},
      {"Agent.status", protocol::ErrorCode::unknown_method, "unknown namespace for method `Agent.status`"},
      {"channel.", protocol::ErrorCode::unknown_method, "unknown channel verb in `channel.`"},
      {"channel.register_channelx", protocol::ErrorCode::unknown_method,
       "unknown channel verb in `channel.register_channelx`"},
      {"agent.Status", protocol::ErrorCode::unknown_method, "unknown agent verb in `agent.Status`"},
      {"agent.status.x", protocol::ErrorCode::unknown_method, "unknown agent verb in `agent.status.x`"},
      {"agent.", protocol::ErrorCode::unknown_method, "unknown agent verb in `agent.`"},
  };
  for (auto& c : cases) {
    auto r = call(c.method);
    ASSERT_TRUE(r && r->error) << c.method;
    EXPECT_EQ(r->error->code, c.code) << c.method;
    EXPECT_EQ(r->error->message(), c.message) << c.method;
  }
  // Both spellings of the session report reach the same verb: never unknown_method.
  for (std::string m : {"agent.session-report", "agent.session_report"}) {
    auto r = call(m);
    ASSERT_TRUE(r && r->error) << m;
    EXPECT_EQ(r->error->code, protocol::ErrorCode::invalid_params) << m;
    EXPECT_EQ(r->error->message(), "missing `harness`") << m;
  }
  // The channel verbs and the watch are answered by their handlers, not refused.
  for (std::string m : {"channel.register_channel", "channel.unregister_channel", "channel.push_to_channel"}) {
    auto r = call(m);
    ASSERT_TRUE(r && r->error) << m;
    EXPECT_EQ(r->error->code, protocol::ErrorCode::invalid_params) << m;
  }
  auto watch = call("agent.watch");
  ASSERT_TRUE(watch && watch->result) << (watch && watch->error ? watch->error->message() : "");
  EXPECT_TRUE(watch->result->contains("version"));
  EXPECT_TRUE(watch->result->at("doc").contains("agents"));
  auto status = call("agent.status");
  ASSERT_TRUE(status && status->result);
  EXPECT_EQ((*status->result)["daemon"]["state"], "serving");
  EXPECT_EQ((*status->result)["daemon"]["pid"], pid_);
}

TEST_F(DaemonFrames, ALargestFrameIsReadWhole) {
  // 16 MiB of spaces is a complete frame: it is read and then fails to decode.
  auto r = exchange(header(16777216) + std::string(16777216, ' '));
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, protocol::ErrorCode::malformed_frame);
  EXPECT_EQ(r->error->message().rfind("malformed json frame: ", 0), 0u);
}

TEST_F(DaemonFrames, AFrameThatArrivesInPiecesIsAnswered) {
  // Header and body apart, each after a pause: the daemon waits for the rest.
  protocol::Request req;
  req.id = 5;
  req.method = "agent.status";
  std::string bytes = framed(protocol::request_body(req));
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(100ms);
  send_all(fd, bytes.substr(0, 3));
  std::this_thread::sleep_for(100ms);
  send_all(fd, bytes.substr(3, 10));
  std::this_thread::sleep_for(100ms);
  send_all(fd, bytes.substr(13));
  auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 10s);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 5u);
  EXPECT_TRUE(r->result);
}

TEST_F(DaemonFrames, TruncatedFramesAreClosedWithoutAnAnswer) {
  // A header cut short. The close must come from the peer's end of input, not
  // from the 30 s read limit: the receive gives up well before that limit.
  int head = connect_raw();
  ASSERT_GE(head, 0);
  timeval tv{20, 0};
  ::setsockopt(head, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(head, header(10).substr(0, 2));
  ::shutdown(head, SHUT_WR);
  char h;
  EXPECT_EQ(::recv(head, &h, 1, 0), 0);  // closed, with nothing written
  ::close(head);
  // A body cut short: the peer shuts its side after half the body.
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  send_all(fd, header(100) + std::string(50, 'x'));
  ::shutdown(fd, SHUT_WR);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(DaemonFrames, ASilentClientIsDroppedAfterTheReadLimit) {
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};  // a hang guard: a client never dropped fails the recv below
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(fd, header(10).substr(0, 2));
  auto t0 = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed, with nothing written
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 29s);
  ::close(fd);
}

TEST_F(DaemonFrames, DeclaredLengthsAreNotAllocatedBeforeTheirBytes) {
  long before = rss_kib(pid_);
  std::vector<int> fds;
  for (int i = 0; i < 150; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    send_all(fd, header(16777216) + "{");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long during = rss_kib(pid_);
  // 150 frames announcing 16 MiB each would be 2.4 GiB if sized up front.
  EXPECT_LT(during - before, 150 * 1024) << "RSS grew from " << before << " to " << during << " KiB";
  for (int fd : fds) ::close(fd);
}

TEST_F(DaemonFrames, ConnectionsBeyondTheCapWaitAndTheDaemonStaysUp) {
  std::vector<int> fds;
  for (int i = 0; i < 700; ++i) {
    int fd = connect_raw();
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  size_t open_fds = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
    (void)e;
    ++open_fds;
  }
  EXPECT_LT(open_fds, 700u);  // at most the cap is accepted; the rest wait in the backlog
  EXPECT_TRUE(alive(pid_));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace jiv::testing
