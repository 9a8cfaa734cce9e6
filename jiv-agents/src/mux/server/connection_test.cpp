/*
 * Runs the accept loop and its connection tasks on a background thread and drives them through a
 * real Unix socket from the test thread. Two tests cover the first message, one that never arrives
 * whole and one that arrives in pieces, and need no Core. The third lets the attached client's
 * messages collect in the shared inbox, then runs a Core loop over it on the test thread to check
 * their order.
 */
#include "mux/server/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "base/testkit/test_env.h"
#include "mux/session/claim.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;

// The listener and connection tasks in this process, with the first-message
// limit the test chooses; the Core's inbox is the test's to read.
struct InProcess {
  boost::asio::io_context ioc;
  boost::asio::local::stream_protocol::acceptor acceptor{ioc};
  Shared shared;
  std::thread runner;
  std::filesystem::path socket = jiv::testing::tree() / "s.sock";

  explicit InProcess(std::chrono::milliseconds first_limit) {
    // Connection numbers start at 1, which the attach test relies on when it expects "attach 1";
    // the pool and the counters stay null.
    shared = Shared{"dev", std::make_shared<Inbox>(), std::make_shared<Published>(), first_limit, 1, {}, {}};
    acceptor.open(boost::asio::local::stream_protocol());
    acceptor.bind(socket.string());
    acceptor.listen();
    start_accepting(acceptor, shared);
    // Started only after the accept is queued, because run() returns at once when the context has
    // no work.
    runner = std::thread([this] { ioc.run(); });
  }
  ~InProcess() {
    // stop() makes run() return with connections still open; the join must follow before the
    // members that thread uses are destroyed.
    ioc.stop();
    runner.join();
  }
};

TEST(MuxConnection, ASilentClientIsClosedAtTheLimitWithNoReplyAndNotCountedAfter) {
  InProcess server(50ms);
  // Silent from the start, or after a frame's length (the read of its body is the one the limit ends).
  for (const std::string& sent : {std::string(), std::string("\0\0\0\x08", 4)}) {
    SCOPED_TRACE(sent.size());
    auto c = mux_session::testing::WireClient::connect(server.socket);
    ASSERT_TRUE(c);
    // The second case promises a body of 8 bytes and sends none of it.
    ASSERT_EQ(::send(c->fd(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    auto r = c->read_body(5s);
    ASSERT_FALSE(r) << "the server wrote to a silent client";
    EXPECT_EQ(r.error().kind, proto::ProtoError::Kind::closed);
    // The client can see the close before the server lowers its count, so this polls for about
    // half a second or more before judging.
    for (int i = 0; i < 500 && server.shared.published->live_connections.load() != 0; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server.shared.published->live_connections.load(), 0u);
  }
}

// A first frame that comes in pieces is read on from where the first look left it.
TEST(MuxConnection, AFirstFrameSentInPiecesIsAnsweredAsAWholeOne) {
  InProcess server(5s);
  const std::string body = "\"Query\"";
  // A frame is a four-byte big-endian length and then the body: here 7, then 7 bytes, 11 in all.
  // Cut 2 splits the length, 4 falls between length and body, 6 splits the body.
  const std::string frame = std::string{'\0', '\0', '\0', static_cast<char>(body.size())} + body;
  for (size_t cut : {size_t{2}, size_t{4}, size_t{6}}) {
    SCOPED_TRACE(cut);
    auto c = mux_session::testing::WireClient::connect(server.socket);
    ASSERT_TRUE(c);
    ASSERT_EQ(::send(c->fd(), frame.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    // Gives the server time to read the first piece alone; otherwise both could arrive in one
    // read.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::send(c->fd(), frame.data() + cut, frame.size() - cut, MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size() - cut));
    auto r = c->read_body(5s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, R"({"Info":{"session":"dev","clients":0,"squads":0,"panes":0}})");
  }
}

TEST(MuxConnection, AttachRegistersWithTheCoreAndADetachSaysTheClientIsGone) {
  InProcess server(5s);
  auto c = mux_session::testing::WireClient::connect(server.socket);
  ASSERT_TRUE(c && c->send_body(mux_session::testing::attach_body(109, "t", 30, 100, "/w")));
  ASSERT_TRUE(c->send_body(R"({"Resize":{"rows":31,"cols":101}})"));
  ASSERT_TRUE(c->send_body("\"Detach\""));
  // Read what the connection handed the Core, in order.
  Core core("dev", jiv::testing::tree() / "s.sock", server.shared.published);
  std::vector<std::string> seen;
  LoopOptions options;
  options.published = server.shared.published;
  Loop loop(core, *server.shared.inbox, options, [&](CoreMsg m) {
    if (auto* a = std::get_if<msg::Attach>(&m))
      seen.push_back("attach " + std::to_string(a->client) + " " + std::to_string(a->rows) + "x" +
                     std::to_string(a->cols) + " " + a->cwd);
    if (auto* r = std::get_if<msg::Resize>(&m)) seen.push_back("resize " + std::to_string(r->rows));
    // ClientGone comes last, so returning true here ends the run once the earlier messages are
    // recorded.
    if (std::holds_alternative<msg::ClientGone>(m)) {
      seen.push_back("gone");
      return true;
    }
    return false;
  });
  EXPECT_EQ(loop.run(), "kill");
  EXPECT_EQ(seen, (std::vector<std::string>{"attach 1 30x100 /w", "resize 31", "gone"}));
}

}  // namespace
}  // namespace jiv::mux_server
