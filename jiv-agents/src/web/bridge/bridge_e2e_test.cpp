/*
 * Runs `jiv mux serve` against a scripted fake mux server and checks exit codes, exact output, the
 * state file, HTTP answers and WebSocket traffic. A case that starts a bridge first puts the fake
 * on a socket under web_mux_dir(), because the bridge attaches before it binds, then takes the
 * bridge's token and opens Ws clients with it. The record cases write state files by hand instead
 * and read them back through the status and stop modes.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <set>
#include <filesystem>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/wire/messages.h"
#include "os/process_proof/process_proof.h"
#include "web/bridge/bridge.h"
#include "web/bridge/testing/bridge_run.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using jiv::testing::eventually;
using jiv::testing::read_file;
using jiv::testing::tree;
using namespace jiv::web::bridge_testing;

namespace {

// A blocking WebSocket client. Its synchronous reads have no time limit, so a next() with no
// message or close on the way hangs the case; callers therefore read exactly as many texts as the
// bridge owes them.
class Ws {
 public:
  /// Opens `/ws` with `query`; `status` holds the refusal when the upgrade failed.
  Ws(uint16_t port, const std::string& query) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Raises the limit to 64 MiB (64 << 20 is 67,108,864 bytes), so that a large frame text does
    // not fail on the client's own default.
    ws_.read_message_max(64 << 20);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", "/ws?" + query, ec);
    status = res.result_int();
    open = !ec;
  }
  /// The next text, or none when the connection ended (its close reason kept).
  std::optional<std::string> next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Holds a code only if the bridge sent a close frame; a connection that just drops leaves it
      // empty.
      closed = ws_.reason();
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  void send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
  }
  unsigned status = 0;
  bool open = false;
  websocket::close_reason closed;

 private:
  // Must stay above ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

// A missing socket ends with 1 and leaves no state file, while a session name with a slash in it
// is refused with 2.
TEST(WebBridgeStart, NoSessionSocketFailsBeforeBinding) {
  const auto r = jiv_cmd({"mux", "serve", "--web", "--server", "absent", "--port", std::to_string(free_port())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv mux serve --web: cannot connect to session socket " + (web_mux_dir() / "absent.sock").string() +
                       ": No such file or directory\n  is the mux server running? list sessions with `jiv mux ls`.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(web_mux_dir() / "web-absent.json"));
  const auto bad = jiv_cmd({"mux", "serve", "--web", "--server", "a/b"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("jiv mux serve --web: invalid session name")) << bad.err;
}

TEST(WebBridgeStart, AServerThatSaysByeRefusesTheStart) {
  jiv::fakes::MuxServer server(web_mux_dir() / "bye.sock", {jiv::fakes::mux_reply(R"({"Bye":{"reason":"go away"}})")});
  const auto r = jiv_cmd({"mux", "serve", "--web", "--server", "bye", "--port", std::to_string(free_port())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv mux serve --web: server refused the attach: go away\n");
  ASSERT_TRUE(server.wait_received(1));
  EXPECT_EQ(server.received()[0].variant, "Attach");
  EXPECT_NE(server.received()[0].body.find(R"("rows":0,"cols":0)"), std::string::npos) << server.received()[0].body;
}

// The whole life of one bridge. The order matters: later steps count on the frames cached, the
// clients opened and the state file written by earlier ones.
TEST(WebBridge, RelaysTheSessionReadOnlyBehindTheTokenAndStopsCleanly) {
  // One scripted answer serves one attach; the second bridge further down needs another pushed.
  jiv::fakes::MuxServer server(web_mux_dir() / "live.sock", {attach_answer()});
  const uint16_t port = free_port();
  Bridge bridge("live", port);
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u) << bridge.out() << bridge.err();
  EXPECT_EQ(bridge.out(), "jiv mux web (backlog writes on, loopback only): http://127.0.0.1:" + std::to_string(port) +
                              "/?t=" + token + "\n");
  const fs::path state = web_mux_dir() / "web-live.json";
  // Polled because the banner, which carries the token, is printed before the state file is
  // written.
  ASSERT_TRUE(eventually([&] { return fs::exists(state); }));
  EXPECT_EQ(jiv::testing::mode_of(state) & 0777, 0600u);

  const auto status = jiv_cmd({"mux", "serve", "--status", "--server", "live"});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_TRUE(status.out.starts_with("web bridge for session \"live\": live (pid " + std::to_string(bridge.pid()) +
                                     ")\n  bind:    127.0.0.1:" + std::to_string(port) + "\n"))
      << status.out;
  EXPECT_NE(status.out.find("  started by session: starter-1\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("note:"), std::string::npos) << status.out;

  // Every page and the socket demand the whole token.
  EXPECT_EQ(http_get(port, "/fleet").status, 401u);
  EXPECT_EQ(http_get(port, "/fleet?t=" + token.substr(1)).body, "invalid or missing token");
  // With the token the answer changes from 401 to 404, since no fleet page was rendered; this
  // shows the guard was passed.
  EXPECT_EQ(http_get(port, "/fleet?t=" + token).status, 404u);
  EXPECT_EQ(http_get(port, "/fleet?t=" + token, http::verb::head).status, 404u);
  // Method and path are judged before the token: neither this request nor the next carries one,
  // yet they get 405 and 404.
  EXPECT_EQ(http_get(port, "/fleet", http::verb::post).status, 405u);
  EXPECT_EQ(http_get(port, "/elsewhere").status, 404u);
  EXPECT_GE(http_get(port, "/ws?t=" + token).status, 400u);
  // A wrong token is refused after the upgrade, not instead of it: status 101, then close code
  // 1008. The three cases are no `t`, an empty `t`, and 63 correct digits followed by an x, which
  // is no hex digit and so can never match.
  for (const std::string& q : {std::string(), std::string("t="), "t=" + token.substr(0, 63) + "x"}) {
    Ws refused(port, q);
    EXPECT_EQ(refused.status, 101u) << q;
    EXPECT_EQ(refused.next(), std::nullopt) << q;
    EXPECT_EQ(refused.closed.code, 1008) << q;
    EXPECT_EQ(std::string(refused.closed.reason.c_str()), "invalid token") << q;
  }
  // A repeated `t` makes the query itself invalid, so it is refused with 400 before any upgrade,
  // even though both values are right.
  Ws twice(port, "t=" + token + "&t=" + token);
  EXPECT_FALSE(twice.open);
  EXPECT_EQ(twice.status, 400u);

  // A browser is caught up with status, layout and every cached frame, then relayed.
  Ws a(port, "t=" + token + "&pane=9");
  ASSERT_TRUE(a.open);
  EXPECT_EQ(a.next(), R"({"_bridge":{"state":"connected"}})");
  EXPECT_TRUE(a.next()->starts_with(R"({"Layout":{"squads":[],"active_squad":0,"panes":[],)"));
  std::set<std::string> frames{*a.next(), *a.next()};
  EXPECT_EQ(frames, (std::set<std::string>{frame_body(1, U'a'), frame_body(2, U'b')}));
  a.send("{\"Input\":{}}");
  a.send("\x01\x02", true);
  server.broadcast(frame_body(3, U'c'));
  EXPECT_EQ(a.next(), frame_body(3, U'c'));
  // Nothing a browser sent reached the server: only the attach arrived.
  EXPECT_EQ(server.received().size(), 1u);

  Ws big(port, "t=" + token);
  ASSERT_TRUE(big.open);
  // Five texts are due now: status, layout, the frames of panes 1 and 2, and that of pane 3, which
  // the broadcast above added to the cache.
  for (int i = 0; i < 5; ++i) big.next();
  big.send(std::string(70000, 'x'));
  EXPECT_EQ(big.next(), std::nullopt);

  // The pane link names the running bridge.
  ::setenv("JIV_MUX_DIR", web_mux_dir().c_str(), 1);
  // print_pane_url runs inside this process, so it finds the state file through the variable set
  // above, and its output is captured here. It returns false on success.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(jiv::web::print_pane_url("jiv mux view", "live", 7));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token + "&pane=7\n");

  // A second bridge on the port says who holds it, once it has attached.
  server.push(attach_answer());
  // It attaches before it binds, so without the answer pushed above it would not get as far as the
  // busy port.
  const auto second = jiv_cmd({"mux", "serve", "--web", "--server", "live", "--port", std::to_string(port)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "jiv mux serve --web: cannot bind 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use\n  port " + std::to_string(port) +
                            " is held by the web bridge of session \"live\" (pid " + std::to_string(bridge.pid()) +
                            ", started by session starter-1); stop it with: jiv mux serve --stop --server live\n");
  EXPECT_TRUE(fs::exists(state));

  // Stopping it closes every browser with 1000 and removes the record.
  Ws b(port, "t=" + token);
  ASSERT_TRUE(b.open);
  for (int i = 0; i < 5; ++i) b.next();
  const auto stop = jiv_cmd({"mux", "serve", "--stop", "--server", "live"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "web bridge for session \"live\" stopped (pid " + std::to_string(bridge.pid()) + ")\n");
  // Both clients have read all they were sent, `b` its five texts and `a` everything up to pane 3,
  // so the close must be their next read.
  for (Ws* w : {&a, &b}) {
    EXPECT_EQ(w->next(), std::nullopt);
    EXPECT_EQ(w->closed.code, 1000);
    EXPECT_EQ(std::string(w->closed.reason.c_str()), "bridge shutting down");
  }
  EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
  EXPECT_FALSE(fs::exists(state));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(jiv::web::print_pane_url("jiv mux view", "live", 7));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "jiv mux view: no web bridge for session live; start one with: jiv mux serve --web --session live\n");
}

TEST(WebBridge, AnAllInterfacesBridgeIsReadOnlyAndWarns) {
  jiv::fakes::MuxServer server(web_mux_dir() / "wide.sock", {attach_answer()});
  const uint16_t port = free_port();
  Bridge bridge("wide", port, "0.0.0.0");
  const std::string token = bridge.token();
  EXPECT_EQ(bridge.out(), "jiv mux web (read-only): http://<this-host>:" + std::to_string(port) + "/?t=" + token +
                              "\n  bound to all interfaces - reach it over tailscale/LAN; the URL token is the only guard.\n");
  EXPECT_NE(bridge.err().find("reachable beyond this machine over unencrypted HTTP"), std::string::npos) << bridge.err();
  ::kill(bridge.pid(), SIGINT);
  EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(WebBridge, ReattachesAfterTheServerRestartsAndTellsTheBrowsers) {
  const fs::path socket = web_mux_dir() / "again.sock";
  // Held by pointer so that the fake can be destroyed and a new one put on the same socket path.
  auto server = std::make_unique<jiv::fakes::MuxServer>(socket, std::vector<jiv::fakes::MuxStep>{attach_answer()});
  const uint16_t port = free_port();
  Bridge bridge("again", port);
  const std::string token = bridge.token();
  Ws a(port, "t=" + token);
  ASSERT_TRUE(a.open);
  for (int i = 0; i < 4; ++i) a.next();
  server.reset();
  EXPECT_EQ(a.next(), R"({"_bridge":{"state":"disconnected"}})");
  // Waits for at least one failed attempt before the server returns, so the case covers a retry
  // and not only a first reconnect that succeeds.
  EXPECT_TRUE(eventually([&] { return bridge.err().find("upstream reconnect failed") != std::string::npos; }))
      << bridge.err();
  server = std::make_unique<jiv::fakes::MuxServer>(socket, std::vector<jiv::fakes::MuxStep>{attach_answer()});
  EXPECT_EQ(a.next(), R"({"_bridge":{"state":"connected"}})");
  EXPECT_TRUE(a.next()->starts_with(R"({"Layout":)"));
  ::kill(bridge.pid(), SIGINT);
  EXPECT_EQ(bridge.wait_exit(), 0);
}

}  // namespace

namespace {

using jiv::testing::write_file;

// Status only reads a record, while stop also clears away one that is stale or names no pid; text
// that is not JSON is left in place by both.
TEST(WebBridgeRecords, StatusAndStopReadTheRecordLeniently) {
  const fs::path dir = web_mux_dir();
  const auto self = static_cast<uint64_t>(::getpid());
  // A pid can be reused, so a live record needs this process's real start time too.
  const auto start = *jiv::process_proof::process_start_time(static_cast<uint32_t>(self));
  const auto record = [&](const std::string& rev, uint64_t started) {
    return R"({"bind":"127.0.0.1","port":1,"token":"x","pid":)" + std::to_string(self) +
           R"(,"started":)" + std::to_string(started) + R"(,"bin":"/b/jiv","rev":")" + rev +
           R"(","started_at":0,"session":null})";
  };

  // A live record (this very process) whose revision is not this build's is STALE;
  // "unknown" is shown plainly. The port does not answer, and the other live record is listed.
  write_file(dir / "web-s.json", record("abc", start));
  write_file(dir / "web-other.json", record("unknown", start));
  auto status = jiv_cmd({"mux", "serve", "--status", "--server", "s"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("  build:   abc - STALE, installed build is "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  started by session: (none recorded)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  note:    port 1 is not answering (bridge may be mid-start or wedged)\n"),
            std::string::npos);
  EXPECT_NE(status.out.find("  also live: session \"other\" pid " + std::to_string(self) + " port 1\n"),
            std::string::npos)
      << status.out;
  status = jiv_cmd({"mux", "serve", "--status", "--server", "other"});
  EXPECT_NE(status.out.find("  build:   unknown\n"), std::string::npos) << status.out;
  fs::remove(dir / "web-other.json");

  // The same pid started at another time is stale: status leaves it, stop removes it.
  write_file(dir / "web-s.json", record("abc", start + 60'000'000));
  // The shifted start time makes the record stale though the pid is running: status exits with 1
  // and does not touch the file.
  status = jiv_cmd({"mux", "serve", "--status", "--server", "s"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, "no live web bridge for session \"s\"\n");
  EXPECT_TRUE(fs::exists(dir / "web-s.json"));
  auto stop = jiv_cmd({"mux", "serve", "--stop", "--server", "s"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "no live web bridge for session \"s\" (stale state file removed)\n");
  EXPECT_FALSE(fs::exists(dir / "web-s.json"));

  // A fraction and a string are both valid JSON but no pid; stop removes the file in either case.
  for (const std::string pid : {"1.5", "\"12\""}) {
    write_file(dir / "web-s.json", R"({"pid":)" + pid + "}");
    stop = jiv_cmd({"mux", "serve", "--stop", "--server", "s"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, "no web bridge recorded for session \"s\" (state file named no pid; removed)\n");
    EXPECT_FALSE(fs::exists(dir / "web-s.json"));
  }
  write_file(dir / "web-s.json", "{not json");
  // Unlike a stale record, unreadable text makes stop fail with 1 and keeps the file.
  stop = jiv_cmd({"mux", "serve", "--stop", "--server", "s"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_TRUE(stop.err.starts_with("jiv mux serve --web: bridge state is not JSON: ")) << stop.err;
  EXPECT_TRUE(fs::exists(dir / "web-s.json"));
  status = jiv_cmd({"mux", "serve", "--status", "--server", "s"});
  EXPECT_EQ(status.out, "no live web bridge for session \"s\"\n");
  fs::remove(dir / "web-s.json");
  stop = jiv_cmd({"mux", "serve", "--stop", "--web", "--server", "s"});
  EXPECT_EQ(stop.out, "no web bridge recorded for session \"s\"\n");
}

// The port is held by this test, not by a bridge, so the note can only suggest lsof.
TEST(WebBridgeRecords, AForeignPortHolderIsNamedWithLsof) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. Nothing is ever accepted, yet connects succeed
  // because the kernel completes them for a listening socket.
  tcp::acceptor held(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = held.local_endpoint().port();
  EXPECT_TRUE(jiv::web::tcp_answers("127.0.0.1", port));
  testing::internal::CaptureStderr();
  jiv::web::port_holder_note(web_mux_dir() / "main.sock", port);
  const std::string p = std::to_string(port);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  no recorded web bridge names port " + p + "; another process likely holds it (try: lsof -i :" + p + ")\n");
  testing::internal::CaptureStderr();
  // A socket path without a parent gives no directory to search, so nothing is printed.
  jiv::web::port_holder_note("main.sock", port);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  held.close();
  EXPECT_FALSE(jiv::web::tcp_answers("127.0.0.1", port));
}

}  // namespace

namespace {

// The silent fake holds back its answer, so the bridge must announce the wait on stderr and print
// no banner until a message comes.
TEST(WebBridgeStart, ASlowFirstAnswerPrintsTheBusyLineOnceThenStarts) {
  jiv::fakes::MuxServer server(web_mux_dir() / "slow.sock", {jiv::fakes::mux_silent()});
  const uint16_t port = free_port();
  Bridge bridge("slow", port);
  ASSERT_TRUE(eventually([&] { return bridge.err().find("server is busy") != std::string::npos; })) << bridge.err();
  EXPECT_EQ(bridge.out(), "");
  server.broadcast(layout_body());
  EXPECT_EQ(bridge.token().size(), 64u) << bridge.err();
  // Compared whole, not searched, so a repeated busy line would fail here.
  EXPECT_EQ(bridge.err(), "jiv: server is busy, still waiting (Ctrl-C to stop; `jiv mux ls`)\n");
  ::kill(bridge.pid(), SIGINT);
  EXPECT_EQ(bridge.wait_exit(), 0);
}

}  // namespace
