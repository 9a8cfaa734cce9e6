/*
 * Runs a small mailbox server on its own io_context, driven by one background thread. The accept
 * loop spawns a serving coroutine per WebSocket, which parses incoming objects and passes them to
 * a dispatcher that updates nameplates and boxes and queues replies. Because that one thread runs
 * the coroutines, the routing state has no lock; the log of received types is also read from the
 * test's thread, so it has a mutex. Work that touches connections from outside is posted to the
 * io_context.
 */
#include "net/wormhole/testing/rendezvous_server.h"

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace jiv::wormhole::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Json = nlohmann::json;

namespace server_state {

// Held by shared_ptr because the serving coroutine, a running drain and the boxes' open sets may
// each outlast the others.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  // Beast allows one outstanding write per stream, so replies wait here while `writing` is set.
  std::deque<std::string> queue;
  bool writing = false;
  bool gone = false;
  std::string side;
  std::set<std::string> mailboxes;
};

// Messages stay after a connection closes the box, so a peer that opens it later still gets them.
struct Box {
  std::vector<Json> messages;
  std::set<std::shared_ptr<Conn>> open;
};

}  // namespace server_state

using server_state::Box;
using server_state::Conn;

struct RendezvousServer::Impl {
  Mode mode;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;  // guards `seen` for the test's thread
  std::vector<std::string> seen;
  std::set<std::shared_ptr<Conn>> conns;
  // An empty mailbox name marks a nameplate that is allocated but not yet claimed.
  std::map<std::string, std::string> nameplates;  // nameplate -> mailbox
  std::map<std::string, Box> boxes;
  int next_mailbox = 0;

  // Starts a drain only when none runs; a running one picks up the new entry by itself.
  void send(const std::shared_ptr<Conn>& c, Json m) {
    if (c->gone) return;
    c->queue.push_back(m.dump());
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(ioc, drain(c), asio::detached);
    }
  }

  awaitable<void> drain(std::shared_ptr<Conn> c) {
    while (!c->queue.empty() && !c->gone) {
      // Moved into the coroutine frame first: the buffer must live through the write, and send()
      // may grow the queue meanwhile.
      std::string text = std::move(c->queue.front());
      c->queue.pop_front();
      try {
        c->ws.text(true);
        co_await c->ws.async_write(asio::buffer(text), use_awaitable);
      } catch (const std::exception&) {
        c->gone = true;
      }
    }
    // Nothing suspends between the loop's last look at the queue and this reset, so no message is
    // left without a drain.
    c->writing = false;
  }

  void welcome(const std::shared_ptr<Conn>& c) { send(c, Json{{"type", "welcome"}, {"welcome", Json::object()}}); }

  // Picks the lowest unused number: with "1" and "3" present it answers "2".
  std::string allocate() {
    for (int n = 1;; ++n) {
      const std::string id = std::to_string(n);
      if (!nameplates.count(id)) return id;
    }
  }

  void handle(const std::shared_ptr<Conn>& c, const Json& m) {
    const std::string type = m.value("type", "");
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the mode check, so a silent server still logs what it received.
      seen.push_back(type == "add" ? "add:" + m.value("phase", "") : type);
    }
    if (mode == Mode::silent) return;
    if (type != "ping") send(c, Json{{"type", "ack"}, {"id", m.value("id", Json())}});
    if (type == "bind") {
      c->side = m.value("side", "");
    } else if (type == "ping") {
      send(c, Json{{"type", "pong"}, {"pong", m.value("ping", Json())}});
    } else if (type == "list") {
      Json list = Json::array();
      for (const auto& [id, box] : nameplates) list.push_back({{"id", id}});
      send(c, Json{{"type", "nameplates"}, {"nameplates", list}});
    } else if (type == "allocate") {
      const std::string id = allocate();
      nameplates[id] = "";
      send(c, Json{{"type", "allocated"}, {"nameplate", id}});
    } else if (type == "claim") {
      const std::string id = m.value("nameplate", "");
      auto& box = nameplates[id];
      // The first claim of "1" names "mb1" and a second claim finds that same name, which is how
      // two peers reach one mailbox.
      if (box.empty()) box = "mb" + std::to_string(++next_mailbox);
      send(c, Json{{"type", "claimed"}, {"mailbox", box}});
    } else if (type == "open") {
      const std::string id = m.value("mailbox", "");
      auto& box = boxes[id];
      box.open.insert(c);
      c->mailboxes.insert(id);
      // The connection joins and gets the backlog without a suspension in between, so no message
      // is missed or sent twice.
      for (const auto& msg : box.messages) send(c, msg);
    } else if (type == "add") {
      // An add names no mailbox; it goes to those this connection has open. The sender is among
      // the listeners and gets its own message back.
      for (const auto& id : c->mailboxes) {
        auto& box = boxes[id];
        Json msg{{"type", "message"},        {"side", c->side}, {"phase", m.value("phase", "")},
                 {"body", m.value("body", "")}, {"id", m.value("id", Json())}, {"server_rx", 0}};
        box.messages.push_back(msg);
        for (const auto& other : box.open) send(other, msg);
      }
    } else if (type == "release") {
      send(c, Json{{"type", "released"}});
    } else if (type == "close") {
      const std::string id = m.value("mailbox", "");
      boxes[id].open.erase(c);
      c->mailboxes.erase(id);
      send(c, Json{{"type", "closed"}});
    }
  }

  awaitable<void> serve(std::shared_ptr<Conn> c) {
    try {
      co_await c->ws.async_accept(use_awaitable);
      if (mode != Mode::silent) welcome(c);
      for (;;) {
        beast::flat_buffer buf;
        co_await c->ws.async_read(buf, use_awaitable);
        // Text that does not parse gives a discarded value, not an object, and is skipped. A
        // member of the wrong type throws inside handle() and ends this connection.
        auto m = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
        if (m.is_object()) handle(c, m);
      }
    } catch (const std::exception&) {
    }
    c->gone = true;
    for (const auto& id : c->mailboxes) boxes[id].open.erase(c);
    conns.erase(c);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(use_awaitable);
      if (mode == Mode::refuse) {
        boost::system::error_code ec;
        s.close(ec);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(s));
      conns.insert(c);
      asio::co_spawn(ioc, serve(c), asio::detached);
    }
  }
};

RendezvousServer::RendezvousServer(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Port 0 let the kernel choose, so the real number is known only after the bind.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, or run() would find no work and return at once.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

RendezvousServer::~RendezvousServer() {
  // The thread uses the members of Impl, so it has to be stopped and joined before they are
  // destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string RendezvousServer::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

int RendezvousServer::port() const { return impl_->port; }

std::vector<std::string> RendezvousServer::seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

// Closes the sockets on the io thread and waits, which keeps `done` alive for the handler. The
// failed reads then make each serve() remove its own entry. Calling this on the io thread would
// wait forever.
void RendezvousServer::drop_all() {
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    boost::system::error_code ec;
    for (const auto& c : impl_->conns) beast::get_lowest_layer(c->ws).close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace jiv::wormhole::testing
