/*
 * Exercises the app-server client against an in-process fake server bound to a Unix socket under
 * the test tree: resolving the socket path, connecting, the initialize exchange, and the wait for
 * one reply by id. A test starts the fake first, gives it a script that maps each incoming method
 * to the frames sent back, and then connects. Results are compared as reason texts, so a changed
 * reason code fails here. The client connection is dropped before the fake it talks to.
 */
#include "drivers/codex/codex_inject.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "drivers/codex/codex_thread.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_inject {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using jiv::testing::tree;
using namespace std::chrono_literals;

fs::path sock_path() { return tree() / "codex" / "app-server-control" / "app-server-control.sock"; }

// Folds success into "ok", so one string comparison covers both the accepted and the refused cases
// of a table.
std::string reason_of(const Result<AppServerConn, ReviewStartError>& r) { return r ? "ok" : r.error().message(); }

TEST(CodexSocketPath, CodexHomeWhenSetAndNotEmptyElseHome) {
  struct Case {
    const char* codex_home;  // nullptr: unset
    const char* home;
    const char* want;
  };
  // An empty CODEX_HOME counts as unset and falls back to HOME. With HOME unset as well, the path
  // starts at the root, as the last row expects.
  const Case cases[] = {
      {"/srv/codex", "/home/a", "/srv/codex/app-server-control/app-server-control.sock"},
      {"", "/home/a", "/home/a/.codex/app-server-control/app-server-control.sock"},
      {nullptr, "/home/a", "/home/a/.codex/app-server-control/app-server-control.sock"},
      {"", nullptr, "/.codex/app-server-control/app-server-control.sock"},
  };
  for (const auto& c : cases) {
    // A nullopt stands for an unset variable, which differs from the empty string in the row
    // before it. Both scopes last for one pass of the loop.
    jiv::testing::EnvScope codex("CODEX_HOME", c.codex_home ? std::optional<std::string>(c.codex_home) : std::nullopt);
    jiv::testing::EnvScope home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(codex_app_server_socket_path().string(), c.want);
  }
}

TEST(ReviewStartErrorText, ReasonIsTheCodeServerIsPrefixed) {
  EXPECT_EQ(ReviewStartError::reason("io-error").message(), "io-error");
  EXPECT_EQ(ReviewStartError::server("thread busy").message(), "server-error: thread busy");
  // The debug form names the kind and quotes the text with inner quotes escaped, while the message
  // form gives the text as it is.
  EXPECT_EQ(ReviewStartError::reason("io-error").debug(), "Reason(\"io-error\")");
  EXPECT_EQ(ReviewStartError::server("say \"hi\"").debug(), "Server(\"say \\\"hi\\\"\")");
}

TEST(CodexConnect, SocketsThatAreNotAnAppServer) {
  // Missing file.
  EXPECT_EQ(reason_of(connect_app_server(tree() / "none.sock")), "no-daemon");
  // A socket file nobody listens on any more.
  fs::path dead = tree() / "dead.sock";
  {
    // Binding creates the socket file, and closing the descriptor leaves it on disk. With no
    // listener behind it a connect is refused, which must read the same as a missing file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed, so copying one byte less than the array holds keeps the path
    // terminated.
    std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  EXPECT_EQ(reason_of(connect_app_server(dead)), "no-daemon");
  // Longer than a Unix socket address holds.
  EXPECT_EQ(reason_of(connect_app_server(tree() / std::string(200, 'p') / "x.sock")), "io-error");
  // A server that answers the upgrade with another status.
  FakeAppServer server(sock_path());
  // The refusal is set before the connect, since the status is answered during the upgrade, ahead
  // of any initialize message.
  server.refuse_upgrade(403);
  EXPECT_EQ(reason_of(connect_app_server(sock_path())), "handshake-failed");
}

TEST(CodexConnect, InitializeExchangeAsSent) {
  struct Case {
    std::string init_reply;
    std::string want;
  };
  // An error member that is null does not count as a refusal; an error object does.
  const Case cases[] = {
      {R"({"id":"init","result":{}})", "ok"},
      {R"({"id":"init","error":null,"result":{}})", "ok"},
      {R"({"id":"init","error":{"code":-32600,"message":"no"}})", "initialize-refused"},
  };
  for (const auto& c : cases) {
    FakeAppServer server(sock_path());
    server.set_script([&](const std::string&, const std::string& method, const std::string&) {
      // Only initialize is answered. The initialized notification that follows carries no id and
      // gets no frames back.
      return method == "initialize" ? std::vector<AppFrame>{AppFrame::of(c.init_reply)} : std::vector<AppFrame>{};
    });
    auto conn = connect_app_server(sock_path());
    EXPECT_EQ(reason_of(conn), c.want) << c.init_reply;
    conn = Err(ReviewStartError::reason("dropped"));  // closes the socket before the server goes
    // Success means two messages, the request and the initialized notification. A refusal is only
    // sure to have sent the request, so waiting for a second one would be wrong.
    auto got = server.received_at_least(c.want == "ok" ? 2 : 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], initialize_request_json());
    if (c.want == "ok") {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1], R"({"method":"initialized"})");
    }
  }
}

TEST(CodexConnect, AReplyThatIsNotJsonStillInitializesButOnlyWithTheInitId) {
  FakeAppServer server(sock_path());
  // A text that is not JSON carries no id, so it cannot be the reply; the wait goes
  // on to the reply that does carry it, which is accepted without reading further.
  server.set_script([](const std::string&, const std::string& method, const std::string&) {
    if (method != "initialize") return std::vector<AppFrame>{};
    // The result is a bare number, so acceptance cannot depend on the result being an object.
    return std::vector<AppFrame>{AppFrame::of("not json"), AppFrame::of(R"({"id":"init","result":7})")};
  });
  auto conn = connect_app_server(sock_path());
  ASSERT_OK(conn);
}

TEST(CodexConnect, AnInitializeThatNeverAnswersTimesOutAndCloses) {
  FakeAppServer server(sock_path());
  // The script swallows every message, so the 200 ms limit passed to the connect is what ends the
  // wait.
  server.set_script([](const std::string&, const std::string&, const std::string&) { return std::vector<AppFrame>{}; });
  EXPECT_EQ(reason_of(connect_app_server(sock_path(), 200ms)), "timeout");
}

// A connection that came through initialize, for the reply-wait cases.
// The frames are declared before the server so the server's threads, which copy
// them, are joined before they go; the lock orders the test's write before a copy.
struct Wired {
  std::mutex mu;
  std::vector<AppFrame> frames;  // what request 7 gets back
  FakeAppServer server{sock_path()};
  Wired() {
    server.set_script([this](const std::string&, const std::string& method, const std::string&) {
      // Initialize is answered before the lock is taken, so the connect succeeds whatever the
      // frames hold.
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      std::lock_guard<std::mutex> lock(mu);
      return frames;
    });
  }
  void answer_with(std::vector<AppFrame> f) {
    std::lock_guard<std::mutex> lock(mu);
    frames = std::move(f);
  }
};

TEST(CodexRoundTrip, PicksTheReplyOutOfWhatArrives) {
  const std::string reply = R"({"id":7,"result":{"ok":true}})";
  const std::string note = R"({"method":"thread/started","params":{}})";
  struct Case {
    const char* name;
    std::vector<AppFrame> frames;
    std::string want;  // the reply text, or the reason
  };
  // The wait reads at most 64 messages. With 63 notes the reply is the 64th and is still found; 64
  // notes use up the allowance and give "io-error".
  std::vector<AppFrame> many(64, AppFrame::of(note));
  std::vector<AppFrame> just_under(63, AppFrame::of(note));
  just_under.push_back(AppFrame::of(reply));
  // Ids must match in type as well as value. The JSON library compares 7 and 7.0 as equal, so a
  // plain comparison would take the float row's first frame as the reply.
  const Case cases[] = {
      {"three notes then the reply",
       {AppFrame::of(note), AppFrame::of(note), AppFrame::of(note), AppFrame::of(reply)},
       reply},
      {"sixty-three notes then the reply", just_under, reply},
      {"sixty-four notes and no reply", many, "io-error"},
      {"string id is another id", {AppFrame::of(R"({"id":"7","result":{}})"), AppFrame::of(reply)}, reply},
      {"float id is another id", {AppFrame::of(R"({"id":7.0,"result":{}})"), AppFrame::of(reply)}, reply},
      {"binary and ping skipped",
       {{AppFrame::Kind::Binary, "x", 0}, {AppFrame::Kind::Ping, "", 0}, AppFrame::of(reply)},
       reply},
      {"closed before the reply", {AppFrame::of(note), {AppFrame::Kind::Close, "", 0}}, "io-error"},
      {"dropped before the reply", {{AppFrame::Kind::Drop, "", 0}}, "io-error"},
      {"a 20 MiB message", {{AppFrame::Kind::Bytes, std::to_string(20u << 20), 0}}, "app-server-response-over-cap"},
  };
  for (const auto& c : cases) {
    // A new server and connection for each row keeps unread frames of one case out of the next.
    Wired w;
    w.answer_with(c.frames);
    auto conn = connect_app_server(sock_path());
    ASSERT_OK(conn);
    auto got = round_trip(*conn, R"({"id":7,"method":"thread/read","params":{}})", 7);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::codex_inject
