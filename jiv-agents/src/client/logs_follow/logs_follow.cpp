/*
 * Sends the request and reads its acknowledgement on a plain Unix socket, then hands the same
 * descriptor to a WebSocket stream and pumps messages on one io_context until the stream ends.
 * Binary messages are log bytes for standard output, while text messages are control messages, of
 * which only "end" stops the relay. A Follower's signal set and socket share that io_context, so
 * the thread that calls run also runs every handler and the relay's state needs no lock.
 */
#include "client/logs_follow/logs_follow.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/json_text/json_text.h"
#include "client/rpc/client.h"
#include "protocol/wire/protocol.h"

namespace jiv::logs_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Socket = asio::local::stream_protocol::socket;

namespace {

// One relay's state on a single-threaded loop: a read is always pending until
// the end, and an interrupt (when listened for) detaches beside it.
struct Relay {
  websocket::stream<Socket>& ws;
  asio::signal_set* interrupts;
  beast::flat_buffer buf;
  // Set once by finish. Cancelled operations still run their handlers, so each handler has to find
  // out here that the relay is over.
  bool done = false;
  // A member because asio::buffer does not copy: the bytes must live until the write completes.
  const std::string detach = R"({"t":"detach"})";

  Relay(websocket::stream<Socket>& w, asio::signal_set* s) : ws(w), interrupts(s) {}

  // Cancels the signal wait and closes the socket, since either one left pending would keep io.run
  // from returning. Read, write failure and close may all lead here; only the first call acts.
  // Errors are dropped because the connection is ending anyway.
  void finish() {
    if (done) return;
    done = true;
    beast::error_code ec;
    if (interrupts) interrupts->cancel(ec);
    beast::get_lowest_layer(ws).shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
  }

  void read_next() {
    // Beast appends to the buffer, so without this each message would be printed again with the
    // next one.
    buf.clear();
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      if (done) return;
      if (ec) return finish();
      auto bytes = buf.cdata();
      if (ws.got_binary()) {
        const char* p = static_cast<const char*>(bytes.data());
        // Flushing per message shows the log as it arrives even through a pipe. A short write or
        // failed flush ends the relay, with no error text returned.
        if (std::fwrite(p, 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) return finish();
        return read_next();
      }
      // The closing message goes to standard error so that standard output holds log bytes alone.
      // Other text messages are ignored and reading goes on.
      if (auto msg = parse_end_msg(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()))) {
        std::fwrite(msg->data(), 1, msg->size(), stderr);
        std::fflush(stderr);
        return finish();
      }
      read_next();
    });
  }

  void listen() {
    if (!interrupts) return;
    interrupts->async_wait([this](beast::error_code ec, int) {
      if (ec || done) return;
      ws.text(true);
      // The close starts from the write's handler so that the detach message goes out ahead of the
      // close frame. The pending read may end first; whichever calls finish first wins.
      ws.async_write(asio::buffer(detach), [this](beast::error_code, std::size_t) {
        if (done) return;
        ws.async_close(websocket::close_code::normal, [this](beast::error_code) { finish(); });
      });
    });
  }
};

// Owns fd from the start: it is closed by hand if the stream cannot take it, and by the stream's
// destructor after that. Only assignment and handshake errors are returned; an error during the
// relay simply ends it.
std::optional<std::string> upgrade_and_relay(asio::io_context& io, int fd, asio::signal_set* interrupts) {
  websocket::stream<Socket> ws(io);
  beast::error_code ec;
  beast::get_lowest_layer(ws).assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec.message();
  }
  // An interrupt during the upgrade must not fail it: the signal is held until
  // the relay listens, which then detaches as for any interrupt.
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  pthread_sigmask(SIG_BLOCK, &held, &old);
  ws.handshake("localhost", "/logs", ec);
  // Restored before ec is checked, so a failed handshake does not leave SIGINT blocked. A signal
  // held meanwhile stays pending and is delivered once unblocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ec) return ec.message();
  Relay relay(ws, interrupts);
  relay.read_next();
  relay.listen();
  // An io_context that has run out of work stays stopped, and run would return at once; this lets
  // one Follower relay again.
  io.restart();
  io.run();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_end_msg(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string() || t->get_ref<const std::string&>() != "end") return std::nullopt;
  auto msg = v->find("msg");
  // A message such as {"t":"end","msg":7} still ends the stream; it just has no text to print.
  if (msg == v->end() || !msg->is_string()) return std::string();
  return msg->get<std::string>();
}

std::optional<std::string> relay_until_end(int fd) {
  asio::io_context io;
  return upgrade_and_relay(io, fd, nullptr);
}

// The order of the fields matters: members are destroyed in reverse, so the signal set goes before
// the io_context it refers to.
struct Follower::Impl {
  asio::io_context io;
  std::optional<asio::signal_set> interrupts;
};

Follower::Follower() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->interrupts.emplace(impl_->io, SIGINT);
  } catch (const std::exception&) {
    // Without a listener the relay runs without interrupt handling.
    impl_->interrupts.reset();
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Follower::~Follower() = default;

std::optional<std::string> Follower::relay(int fd) {
  return upgrade_and_relay(impl_->io, fd, impl_->interrupts ? &*impl_->interrupts : nullptr);
}

int Follower::follow(const paths::AgentsHome& home, std::string_view name) {
  auto started = client::ensure_daemon(home, client::resolve_daemon_bin());
  if (!started) {
    std::fprintf(stderr, "jiv agents logs: daemon not running: %s\n", started.error().message().c_str());
    return 1;
  }
  auto fd = client::connect_unix(home.supervisor_sock());
  if (!fd) {
    std::fprintf(stderr, "jiv agents logs: cannot reach daemon: %s\n", fd.error().message().c_str());
    return 1;
  }
  protocol::Request req;
  req.id = 1;
  req.method = "agent.logs";
  req.params = json_text::Json{{"name", std::string(name)}};
  if (auto sent = protocol::write_request(*fd, req); !sent) {
    std::fprintf(stderr, "jiv agents logs: follow request failed: %s\n", sent.error().message().c_str());
    ::close(*fd);
    return 1;
  }
  // The deadline covers the acknowledgement only; the relay that follows has no time limit.
  const auto deadline = client::response_deadline();
  auto ack = protocol::read_response(*fd, std::chrono::steady_clock::now() + deadline);
  if (!ack) {
    if (ack.error().timed_out)
      std::fprintf(stderr,
                   "jiv agents logs: daemon accepted the connection but sent no follow ack within %s - it is either "
                   "wedged or still working; `jiv agents restart --force` recovers a wedged holder\n",
                   client::format_duration(deadline).c_str());
    else
      std::fprintf(stderr, "jiv agents logs: no follow ack: %s\n", ack.error().message().c_str());
    ::close(*fd);
    return 1;
  }
  if (ack->error) {
    std::fprintf(stderr, "jiv agents logs: %s\n", ack->error->message().c_str());
    ::close(*fd);
    return 1;
  }
  // From here relay owns the descriptor, so this failure path must not close it as the earlier
  // ones do.
  if (auto failed = relay(*fd)) {
    std::fprintf(stderr, "jiv agents logs: follow upgrade failed: %s\n", failed->c_str());
    return 1;
  }
  return 0;
}

}  // namespace jiv::logs_client
