/*
 * Tests run from pure text functions up to a whole server life cycle. The parsers of the log, the
 * version, error bodies and the state file are fed literal strings. The HTTP client then talks to
 * a small socket server on a thread, which hands back fixed bytes and keeps the request for
 * comparison. The last group runs under a fixture that sets knobs for a fake opencode and lists
 * the processes started, so boot, reuse, replacement and failure can be told apart by pid, token
 * and the files left in the home.
 */
#include "drivers/opencode/opencode_serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/opencode/testing/serve_fixture.h"

namespace jiv::opencode_serve {
namespace {

namespace t = jiv::testing;

// The last marker wins, so a log that spans a restart yields the newer port, 5001 and not 4000.
// Digits are read up to the first other character (8123abc gives 8123). A port beyond 16 bits,
// such as 65536, or a marker without digits gives no port.
TEST(ServePortFromLog, LastMarkerAndItsDigits) {
  struct Case {
    std::string log;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"listening on http://127.0.0.1:4000\nrestart\nlistening on http://127.0.0.1:5001\n", 5001},
      {"listening on http://127.0.0.1:65536\n", std::nullopt},
      {"listening on http://127.0.0.1:8123abc", 8123},
      {"listening on http://127.0.0.1:\n", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serve_port_from_log(c.log), c.port) << c.log;
}

// Text before the first digit is skipped and a suffix after the third number is ignored. All three
// numbers must be present and fit: "2.0" fails against 2.0.0 for want of a third, and
// "2.0.99999999999" fails although it would compare higher.
TEST(VersionAtLeast, ThreeLeadingNumbers) {
  struct Case {
    std::string v;
    bool at_least_2;
  };
  const Case cases[] = {
      {"2.0.0", true},  {"opencode 2.0.1-beta.3", true}, {"1.99.99", false},   {"2.0", false},
      {"2.x.0", false}, {"  v10.0.0\n", true},           {"no digits", false}, {"2.0.99999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_at_least(c.v, 2, 0, 0), c.at_least_2) << c.v;
  // The bound itself counts as reached, and one patch number lower does not.
  EXPECT_TRUE(version_at_least("1.14.50", 1, 14, 50));
  EXPECT_FALSE(version_at_least("1.14.49", 1, 14, 50));
}

// The reason is the first line with something on it, stripped of blanks at both ends. An empty
// body leaves the status alone, without the colon.
TEST(TailReason, FirstNonBlankLineTrimmedAndCut) {
  EXPECT_EQ(tail_reason("\n   \n  boom happened  \nmore", 500), "HTTP 500: boom happened");
  EXPECT_EQ(tail_reason("", 502), "HTTP 502");
  // The cut applies to the body text and not to the prefix: 120 of the 200 characters stay.
  EXPECT_EQ(tail_reason(std::string(200, 'x'), 400), "HTTP 400: " + std::string(120, 'x'));
}

// Without a base_url the state still parses, but gets placeholder names for endpoint and
// incarnation. The incarnation identifies one run of the server, and its form depends on which
// process fields are present.
TEST(ParseState, EndpointIncarnationAndTheKeepersRule) {
  auto a = parse_state(R"({"token":"t"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->endpoint, "unresolved://opencode");
  EXPECT_EQ(a->incarnation, "opencode-unresolved");
  // Declined without any request: there is nothing to ask.
  EXPECT_FALSE(healthy_state(*a));

  // A pid_start of 0 counts as absent, so the pid alone does not name a run and the base URL
  // serves as the incarnation. The unknown member "x" has to survive in the document, in its
  // original place.
  auto b = parse_state(R"({"base_url":"http://127.0.0.1:9","token":"t","pid":42,"pid_start":0,"x":[1]})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->pid, std::optional<std::uint32_t>(42));
  EXPECT_FALSE(b->process_start);
  EXPECT_EQ(b->incarnation, "http://127.0.0.1:9");
  EXPECT_EQ(json_text::compact_dumps(b->document, false),
            R"({"base_url":"http://127.0.0.1:9","token":"t","pid":42,"pid_start":0,"x":[1]})");

  // With both pid and start time the incarnation is "pid:start", which tells two processes apart
  // even when they share a port.
  auto c = parse_state(R"({"base_url":"http://127.0.0.1:9","token":"t","pid":42,"pid_start":77})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->incarnation, "42:77");

  // A pid of 0 counts as no pid, and a start time without a pid is refused rather than dropped.
  EXPECT_FALSE(parse_state(R"({"base_url":"http://127.0.0.1:9","token":"t","pid":0,"pid_start":5})"));
  EXPECT_FALSE(parse_state("{broken"));
}

// A server that answers every connection with `reply` and records what it was sent.
class CannedServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached accept yet.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed fields leave the port at 0, which asks the kernel for a free one, so tests do not
    // compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The chosen port is known only after bind and has to be read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves a single connection and ends, so a test needs a new CannedServer for
    // another exchange.
    th_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      std::string got;
      // The head may arrive in several reads, so they are gathered until the blank line shows up
      // or the client stops sending.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // The header name with its colon and blank is 16 characters long, hence the offset to the
      // number. A request without the header is taken to have no body.
      auto cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      // Body bytes that came along with the head already count; the loop reads just the remainder.
      while (got.size() - (got.find("\r\n\r\n") + 4) < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  // Shutting the socket down wakes a thread still blocked in accept, so the join also returns when
  // no client ever connected.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (th_.joinable()) th_.join();
  }
  // The trailing slash is deliberate: the client must not double it when it appends a target that
  // starts with one.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Joining first makes sure the thread has finished writing request_ before it is read. A second
  // call finds nothing to join and returns the same text.
  const std::string& request() {
    if (th_.joinable()) th_.join();
    return request_;
  }

 private:
  std::string reply_, request_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread th_;
};

// The two chunks of 4 and 5 bytes split the JSON in the middle of a key, so the body comes out
// right only if the chunks are joined without their size lines. The whole request is compared,
// including header order and the body length of 13.
TEST(HttpJson, SendsTheExactHeadAndDecodesChunkedBodies) {
  CannedServer s("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n[{\"a\r\n5\r\n\":1}]\r\n0\r\n\r\n");
  auto r = http_json(s.url(), "POST", "/session?directory=%2Ftmp", std::string(R"({"title":"w"})"), "tok",
                     std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"([{"a":1}])");
  EXPECT_EQ(s.request(), "POST /session?directory=%2Ftmp HTTP/1.1\r\nHost: " + s.authority() +
                             "\r\nAccept: application/json\r\nContent-Type: application/json\r\nAuthorization: Basic "
                             "b3BlbmNvZGU6dG9r\r\nContent-Length: 13\r\nConnection: close\r\n\r\n{\"title\":\"w\"}");
}

TEST(HttpJson, StatusOnlyAndBodyUntilClose) {
  {
    CannedServer s("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    auto r = http_json(s.url(), "GET", "/session/ses_1", std::nullopt, "", std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
    // An empty token still sends the credential.
    EXPECT_NE(s.request().find("Authorization: Basic b3BlbmNvZGU6\r\n"), std::string::npos);
  }
  {
    // With neither a length nor chunking the body runs until the connection closes, which the
    // server does right after its reply.
    CannedServer s("HTTP/1.1 200 OK\r\n\r\n{\"healthy\":true}");
    auto r = http_json(s.url(), "GET", "/global/health", std::nullopt, "t", std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "{\"healthy\":true}");
  }
}

TEST(HttpJson, MalformedAnswersAndRefusedUrls) {
  {
    CannedServer s("SPDY nonsense\r\n\r\n");
    auto r = http_json(s.url(), "GET", "/", std::nullopt, "t", std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "malformed status line from " + s.authority());
  }
  {
    // A head cut off before its blank line is no complete answer.
    CannedServer s("HTTP/1.1 200 OK\r\nX-A: b");
    auto r = http_json(s.url(), "GET", "/", std::nullopt, "t", std::chrono::seconds(5));
    ASSERT_FALSE(r);
    // Searching backwards from position 0 is a prefix test; the reason after the prefix is left
    // open.
    EXPECT_EQ(r.error().rfind("read from " + s.authority() + ": ", 0), 0u) << r.error();
  }
  // Another scheme, an address outside loopback and a host name are refused alike, with the URL
  // quoted as it was given.
  for (std::string url : {"https://127.0.0.1:1", "http://10.0.0.1:80", "http://example.com:80", "ftp://127.0.0.1"}) {
    auto r = http_json(url, "GET", "/", std::nullopt, "t", std::chrono::seconds(1));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "serve base url \"" + url + "\" is not http:// loopback");
  }
  auto r = http_json("http://127.0.0.1:1", "GET", "/", std::nullopt, "t", std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("connect 127.0.0.1:1: ", 0), 0u) << r.error();
}

// The reply carries the 16-byte compact body, the form the probe accepts.
TEST(ServeHealthy, NeedsTheCompactHealthyKey) {
  CannedServer s("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"healthy\":true}");
  EXPECT_TRUE(serve_healthy(s.url(), "t"));
}

using ServeDaemon = opencode_testing::ServeFixture;

// The first call boots a server and writes its state; the second must find that server healthy and
// return it. Equal pid and token, with one recorded process, show that nothing was started again.
TEST_F(ServeDaemon, BootRecordsAPrivateStateAndReusesAHealthyServer) {
  auto first = ensure_serve(home());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->base_url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_GT(first->pid, 0u);
  // The password sits in these: owner only, in an owner-only home.
  EXPECT_EQ(t::mode_of(home()), 0700u);
  EXPECT_EQ(t::mode_of(state_file(home())), 0600u);
  EXPECT_EQ(t::mode_of(log_file(home())), 0600u);
  auto state = nlohmann::ordered_json::parse(t::read_file(state_file(home())));
  // The ordered JSON type keeps keys as they stand in the file, so this compares their order as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "port", "pid", "pid_start", "token"}));
  EXPECT_EQ(state["token"], first->token);
  EXPECT_EQ(t::read_file(config_file(home())), R"({"permission":{"*":"allow"}})");

  auto second = ensure_serve(home());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->pid, first->pid);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(serve_pids().size(), 1u);
  // Every request the driver made carried the password.
  for (const auto& req : requests()) EXPECT_TRUE(req["auth_ok"].get<bool>()) << req.dump();
}

// The waitpid after the kill reaps the server if it is a child of the test, so its pid does not
// linger as a zombie. The next call must then boot anew, with a fresh password.
TEST_F(ServeDaemon, ADeadRecordedServerIsReplaced) {
  // Set before the boot because the config's form follows the version: 2.1.0 gets a list of
  // permission rules, where the default boot gets a permission map.
  knob("FAKE_OPENCODE_VERSION", "2.1.0");
  auto first = ensure_serve(home());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(t::read_file(config_file(home())), R"({"permissions":[{"action":"*","resource":"*","effect":"allow"}]})");
  ::kill(static_cast<pid_t>(first->pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(first->pid), nullptr, 0);
  auto second = ensure_serve(home());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->pid, first->pid);
  EXPECT_NE(second->token, first->token);
}

// A server that never reports its port runs into the 15-second limit. The error names the log and
// the pid, and the process must be gone by then.
TEST_F(ServeDaemon, FailedReadinessKillsTheStartedServer) {
  knob("FAKE_OPENCODE_SERVE_MUTE", "1");
  auto r = ensure_serve(home());
  ASSERT_FALSE(r);
  auto pids = serve_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(r.error(),
            "harness=opencode observed=dead remedy=boot daemon: opencode serve did not report a healthy port within "
            "15s (log: \"" +
                log_file(home()).string() + "\", pid " + std::to_string(pids[0]) + ")");
  // Signal 0 delivers nothing and merely asks whether the pid exists; a nonzero result means it no
  // longer does.
  EXPECT_NE(::kill(pids[0], 0), 0);
  EXPECT_FALSE(std::filesystem::exists(state_file(home())));
}

// The state holds a start time with pid 0, which does not parse. The caller gets the reason, and
// no server is started over a file that could not be understood.
TEST_F(ServeDaemon, UnparsableStateIsAnErrorNotABoot) {
  t::write_file(state_file(home()), R"({"base_url":"http://127.0.0.1:9","token":"t","pid":0,"pid_start":5})");
  auto r = ensure_serve(home());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "harness=opencode observed=unreadable state=" + state_file(home()).string() +
                           " reason=daemon start time has no pid");
  EXPECT_TRUE(serve_pids().empty());
}

TEST_F(ServeDaemon, ArchiveCapabilityFollowsTheVersion) {
  EXPECT_FALSE(archive_capable_serve(home()));  // no state: never starts one
  EXPECT_TRUE(serve_pids().empty());
  struct Case {
    std::string version;
    bool capable;
    bool note;
  };
  // 1.14.50 is the lowest capable version here and 1.14.49 is declined silently. 2.0.0 is declined
  // too, but with a note on stderr.
  const Case cases[] = {{"1.14.50", true, false}, {"1.14.49", false, false}, {"2.0.0", false, true}};
  // One server is booted for all rounds; the knob changes afterwards, so the answer has to follow
  // the version reported now and not the one seen at boot.
  ASSERT_TRUE(ensure_serve(home()));
  for (const auto& c : cases) {
    knob("FAKE_OPENCODE_VERSION", c.version);
    ::testing::internal::CaptureStderr();
    auto h = archive_capable_serve(home());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.has_value(), c.capable) << c.version;
    EXPECT_EQ(!err.empty(), c.note) << c.version << err;
  }
  // A health body with a blank after the colon passes this JSON check.
  knob("FAKE_OPENCODE_VERSION", "1.14.60");
  // The two checks differ on purpose: the same body that passes here fails serve_healthy below
  // because of its blanks.
  knob("FAKE_OPENCODE_HEALTH_BODY", R"({"healthy": true, "version": "1.14.60"})");
  EXPECT_TRUE(archive_capable_serve(home()));
  // The readiness probe wants the compact form exactly.
  auto h = archive_capable_serve(home());
  ASSERT_TRUE(h);
  EXPECT_FALSE(serve_healthy(h->base_url, h->token));
}

}  // namespace
}  // namespace jiv::opencode_serve
