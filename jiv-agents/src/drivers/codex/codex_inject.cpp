/*
 * Opens a WebSocket to the app-server over a Unix socket, completes the initialize exchange and
 * matches JSON-RPC replies to requests by id. Connecting, upgrading and waiting for the initialize
 * reply share one absolute deadline, and a connection is handed out only after the initialized
 * notification is sent. After that, a request is sent as text and wait_for_id reads messages until
 * one carries its id. Reads go through next_message, whose state lives in Impl so that a read can
 * outlast the wait that started it.
 */
#include "drivers/codex/codex_inject.h"

#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/codex_store.h"
#include "drivers/codex/internal/app_server_wait.h"

namespace jiv::codex_inject {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

std::string ReviewStartError::message() const { return kind == Kind::Reason ? text : "server-error: " + text; }

std::string ReviewStartError::debug() const {
  return std::string(kind == Kind::Reason ? "Reason(" : "Server(") + text::debug_quoted(text) + ")";
}

fs::path codex_app_server_socket_path() {
  // With no Codex home found, the path is /.codex/app-server-control/app-server-control.sock.
  fs::path home = codex_store::codex_home().value_or(fs::path("/.codex"));
  return home / "app-server-control" / "app-server-control.sock";
}

// Lives on the heap because the read and wake handlers hold its raw address, which must not change
// when an AppServerConn is moved. ioc is declared before ws so that it is destroyed after the
// stream bound to it.
struct AppServerConn::Impl {
  asio::io_context ioc;
  websocket::stream<Socket> ws{ioc};
  beast::flat_buffer buf;
  // A read runs until it completes, across waits: a wait that runs out leaves
  // it pending, so the message it is reading is the next wait's, not lost.
  bool reading = false;
  bool read_done = false;
  beast::error_code read_ec;
  // Set by a posted wake: the wait under way gives up. Only handlers touch it.
  bool woken = false;

  // Runs handlers until `done` holds, a wake arrives (when `wakeable`) or the
  // deadline passes; true when done. A wait whose handler refers to the
  // caller's frame must not be wakeable: giving up would leave that handler
  // pending on a live connection, to write into a frame that has returned. A
  // wake met there is kept for the next wakeable wait.
  bool run(const bool& done, std::optional<Clock::time_point> deadline, bool wakeable = true) {
    // An io_context that ran out of work stays stopped, and without the restart every later run
    // would return 0 at once.
    ioc.restart();
    while (!done && !(wakeable && woken)) {
      std::size_t n = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
      if (n == 0) break;
    }
    // One wake ends one wait: a flag left set would make the next wakeable run give up before
    // running a handler.
    if (wakeable) woken = false;
    return done;
  }
};

AppServerConn::AppServerConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppServerConn::AppServerConn(AppServerConn&&) noexcept = default;
AppServerConn& AppServerConn::operator=(AppServerConn&&) noexcept = default;
AppServerConn::~AppServerConn() = default;

Result<void, std::error_code> AppServerConn::send_text(std::string_view text) {
  bool done = false;
  beast::error_code ec;
  impl_->ws.text(true);
  if (!impl_->reading) {
    // Nothing else is under way on the stream: the direct write saves the
    // reactor's round (writes are not time-limited either way).
    impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return Err(std::error_code(ec.value(), ec.category()));
    return {};
  }
  // A read is pending here, so the write shares the loop with it. That read may finish during this
  // run; its result stays in Impl for next_message. The handler writes to this frame, so the run
  // has no deadline.
  impl_->ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  impl_->run(done, std::nullopt, /*wakeable=*/false);
  if (ec) return Err(std::error_code(ec.value(), ec.category()));
  return {};
}

void AppServerConn::wake() {
  Impl* m = impl_.get();
  // A posted handler outlives no io_context: one never run is destroyed with it.
  asio::post(m->ioc, [m] { m->woken = true; });
}

// Either starts a read or joins the one an earlier wait left pending. If 50 ms pass with half a
// message received, the call returns TimedOut, and the next call waits on the same read and
// returns the whole message.
AppServerConn::Message AppServerConn::next_message(std::optional<Clock::duration> limit) {
  Impl& m = *impl_;
  if (!m.reading && !limit) {
    // No time limit and no read under way: read directly, without the reactor.
    m.buf.clear();
    m.ws.read(m.buf, m.read_ec);
    m.read_done = true;
  } else if (!m.reading) {
    m.reading = true;
    m.read_done = false;
    // The buffer is cleared only when a new read starts, since a pending one keeps its partial
    // message there.
    m.buf.clear();
    m.ws.async_read(m.buf, [&m](beast::error_code e, std::size_t) {
      m.read_ec = e;
      m.read_done = true;
    });
  }
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  Message out;
  // The read may already be complete, either directly above or in the loop that send_text ran;
  // then no wait is needed, whatever the limit.
  if (!m.read_done && !m.run(m.read_done, deadline)) {
    out.kind = Message::Kind::TimedOut;
    return out;
  }
  m.reading = false;
  const beast::error_code ec = m.read_ec;
  // closed means the peer finished the WebSocket close; eof means the socket ended without it.
  // Both count as the end of the stream.
  if (ec == websocket::error::closed || ec == asio::error::eof) {
    out.kind = Message::Kind::End;
  } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    out.kind = Message::Kind::OverCap;
    out.error = ec.message();
  } else if (ec) {
    out.kind = Message::Kind::Error;
    out.error = ec.message();
  } else if (m.ws.got_text()) {
    out.kind = Message::Kind::Text;
    out.text = beast::buffers_to_string(m.buf.data());
  }
  m.buf.clear();
  return out;
}

namespace {

// Equal as JSON values: numbers only with numbers of the same kind, so the
// string "1" and the float 1.0 never answer the integer 1.
bool same_id(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // The library stores a parsed 7 as unsigned but a C++ int 7 as signed, so mixed pairs are
    // compared as unsigned. A negative value is ruled out first: cast to unsigned, -1 would equal
    // 18446744073709551615.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      if ((a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0) ||
          (b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0))
        return a.is_number_unsigned() == b.is_number_unsigned() && a.get<std::int64_t>() == b.get<std::int64_t>();
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // The library's own == converts between number kinds and would match 1 with 1.0, so both sides
  // must be floats here.
  if (a.is_number() || b.is_number()) return a.is_number_float() && b.is_number_float() && a == b;
  return a == b;
}

}  // namespace

namespace internal {

// Messages that do not match are consumed and dropped, including replies to other requests, so
// replies must be awaited in the order they arrive. Each message counts towards the cap, even
// binary or malformed ones.
WaitResult wait_for_id(AppServerConn& conn, const Json& id, std::optional<Clock::time_point> deadline) {
  for (int seen = 0; seen < kMaxMessagesPerWait; ++seen) {
    std::optional<Clock::duration> left;
    if (deadline) {
      // The time left is recomputed per message, so a stream of notifications cannot extend the
      // wait: 3 s into a 10 s deadline, the next read gets 7 s.
      left = *deadline - Clock::now();
      if (*left <= Clock::duration::zero()) return TimedOut{};
    }
    auto msg = conn.next_message(left);
    using K = AppServerConn::Message::Kind;
    switch (msg.kind) {
      case K::TimedOut:
        return TimedOut{};
      case K::End:
      case K::Error:
        return ReviewStartError::reason("io-error");
      case K::OverCap:
        return ReviewStartError::reason("app-server-response-over-cap");
      case K::Other:
        continue;
      case K::Text:
        break;
    }
    auto doc = json_text::parse(msg.text, nullptr);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("id");
    if (it != doc->end() && same_id(*it, id)) return std::move(msg.text);
  }
  return ReviewStartError::reason("io-error");
}

Result<AppServerConn, ReviewStartError> connect_within(const fs::path& socket,
                                                       std::optional<Clock::time_point> deadline) {
  auto impl = std::make_unique<AppServerConn::Impl>();
  const auto timeout = ReviewStartError::reason("timeout");
  asio::local::stream_protocol::endpoint ep;
  try {
    // The endpoint constructor throws when the path is too long for a Unix socket address; that
    // becomes "io-error".
    ep = asio::local::stream_protocol::endpoint(socket.string());
  } catch (const boost::system::system_error& e) {
    return Err(
        ReviewStartError::reason(connect_refused_reason(std::error_code(e.code().value(), e.code().category()))));
  }
  auto& lowest = beast::get_lowest_layer(impl->ws);
  {
    bool done = false;
    beast::error_code ec;
    lowest.async_connect(ep, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    // Giving up destroys impl without running its loop again, so the pending handler never writes
    // to done and ec after they are gone.
    if (!impl->run(done, deadline)) return Err(timeout);
    if (ec) return Err(ReviewStartError::reason(connect_refused_reason(std::error_code(ec.value(), ec.category()))));
  }
  // Set before the first read: a message above the limit fails that read and surfaces as OverCap.
  impl->ws.read_message_max(kMaxFrameBytes);
  impl->ws.auto_fragment(false);
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
  {
    bool done = false;
    beast::error_code ec;
    impl->ws.async_handshake("localhost", "/rpc", [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!impl->run(done, deadline)) return Err(timeout);
    if (ec) return Err(ReviewStartError::reason("handshake-failed"));
  }
  AppServerConn conn(std::move(impl));
  if (!conn.send_text(initialize_request_json())) return Err(ReviewStartError::reason("io-error"));
  // The string "init" must equal the id inside initialize_request_json, or the reply would be
  // skipped as foreign.
  auto reply = wait_for_id(conn, Json("init"), deadline);
  if (std::holds_alternative<TimedOut>(reply)) return Err(timeout);
  if (auto* e = std::get_if<ReviewStartError>(&reply)) return Err(*e);
  // Only a present, non-null error refuses; a reply that is not JSON is accepted.
  if (auto doc = json_text::parse(std::get<std::string>(reply), nullptr); doc && doc->is_object()) {
    auto err = doc->find("error");
    if (err != doc->end() && !err->is_null()) return Err(ReviewStartError::reason("initialize-refused"));
  }
  if (!conn.send_text(initialized_notification_json())) return Err(ReviewStartError::reason("io-error"));
  return conn;
}

}  // namespace internal

using internal::connect_within;
using internal::TimedOut;
using internal::wait_for_id;

Result<AppServerConn, ReviewStartError> connect_app_server(const fs::path& socket, Clock::duration limit) {
  // The limit becomes a fixed point in time once, so the connect, the upgrade and the reply wait
  // draw on the same allowance.
  return connect_within(socket, Clock::now() + limit);
}

Result<AppServerConn, ReviewStartError> connect_app_server_unbounded(const fs::path& socket) {
  return connect_within(socket, std::nullopt);
}

Result<std::string, ReviewStartError> read_until_id(AppServerConn& conn, const Json& id) {
  auto r = wait_for_id(conn, id, std::nullopt);
  if (auto* e = std::get_if<ReviewStartError>(&r)) return Err(*e);
  return std::move(std::get<std::string>(r));
}

// The id must be the one already written in the request; the two are not checked against each
// other. The wait has no deadline.
Result<std::string, ReviewStartError> round_trip(AppServerConn& conn, std::string_view request, std::uint64_t id) {
  if (!conn.send_text(request)) return Err(ReviewStartError::reason("io-error"));
  return read_until_id(conn, Json(id));
}

// The pointer refers into obj and is valid only while obj lives unchanged.
const Json* member_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string rpc_request_json(std::uint64_t id, std::string_view method, const Json& params) {
  // Json is an ordered type, so the insertion order below is the order on the wire.
  Json r = Json::object();
  r["id"] = id;
  r["method"] = std::string(method);
  r["params"] = params;
  return json_text::compact_dumps(r, /*ensure_ascii=*/false);
}

// An empty path yields the document itself. For {"result":{"thread":{}}}, the path result, thread,
// cwd ends in null at the last step.
const Json* member_path(const Json& doc, std::initializer_list<const char*> path) {
  const Json* v = &doc;
  for (const char* key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

std::string connect_refused_reason(const std::error_code& ec) {
  // A missing socket file and one on which nobody listens both mean that no daemon is running.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused) return "no-daemon";
  return "io-error";
}

std::string_view initialize_request_json() {
  return R"({"id":"init","method":"initialize","params":{"clientInfo":{"name":"jiv-mail-inject","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})";
}

// It carries no id, so no reply is awaited after it.
std::string_view initialized_notification_json() { return R"({"method":"initialized"})"; }

}  // namespace jiv::codex_inject
