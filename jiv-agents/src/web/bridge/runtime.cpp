/*
 * Runs the bridge's listener from token minting to shutdown. run_with attaches to the session on
 * an upstream thread, binds the port, fills an AppState and starts accept loops on a few worker
 * threads. Each accepted connection becomes an http_session that answers through route, or hands
 * its stream to ws_conn, which replays the relay's snapshot and then forwards new texts. The
 * copies of AppState share the relay, token, shutdown flag and live socket count. An interrupt
 * sets the flag, closes the acceptors and gives WebSockets a bounded time to finish before the
 * io_context stops.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "web/bridge/bridge.h"
#include "web/bridge/internal/relay.h"
#include "web/bridge/internal/runtime.h"

namespace jiv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// With this token an asynchronous call returns its error code as the first tuple element instead
// of throwing, which is why results below are unpacked and tested.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// 2 << 20 is 2097152 bytes; a longer body makes the read fail and is answered with 413.
constexpr std::uint64_t kBodyLimit = 2u << 20;
// A longer WebSocket message fails the read, which ends that connection.
constexpr std::size_t kInboundLimit = 65536;
constexpr const char* kPrefix = "jiv mux serve --web: ";
// Browsers answer a close at once; one that does not is dropped well inside
// the stop command's 3 seconds.
constexpr auto kDrainLimit = std::chrono::milliseconds(1500);

using Request = http::request<http::string_body>;

// The handler is a pointer to member, so one static table serves every AppState copy and finds
// whatever handler that copy has set. Null marks the two rows that route() handles by path.
struct RouteRow {
  http::verb method;
  std::string_view path;
  Handler AppState::*handler;
};

}  // namespace

Routed route(const AppState& app, http::verb method, std::string_view target, const WriteRequest& write) {
  // Every path the board will ever serve is listed here; the pages not built
  // into this program answer 404 until their handler is set.
  static const RouteRow kTable[] = {
      {http::verb::get, "/", &AppState::page},
      {http::verb::get, "/backlog", &AppState::backlog},
      {http::verb::get, "/backlog/model.json", &AppState::backlog_model},
      {http::verb::get, "/backlog/node.json", &AppState::backlog_node},
      {http::verb::post, "/backlog/act", nullptr},
      {http::verb::get, "/rundown", &AppState::team},
      {http::verb::get, "/team", &AppState::team},
      {http::verb::get, "/fleet", &AppState::fleet},
      {http::verb::get, "/ws", nullptr},
  };
  // "/team?t=abc" splits into path "/team" and query "t=abc". Without a "?" the position is npos,
  // so the path is the whole target.
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Remembers that the path matched even if the method did not; this separates 405 from 404 after
  // the loop.
  bool listed = false;
  for (const auto& row : kTable) {
    if (row.path != path) continue;
    listed = true;
    // HEAD runs the GET handler in full; the session later sends the headers without the body.
    const bool head_of_get = method == http::verb::head && row.method == http::verb::get;
    if (row.method != method && !head_of_get) continue;
    // Only marks the request as an upgrade. The session still has to check the upgrade headers,
    // the query and the token.
    if (path == "/ws") return Routed{RouteKind::websocket, {}, std::string(query)};
    if (path == "/backlog/act") {
      // The path is listed, yet without a handler it answers 404, the same as a page that is not
      // installed.
      if (!app.backlog_act) return Routed{RouteKind::answer, Response{404, "", "", false}, {}};
      WriteRequest w = write;
      w.query = query;
      return Routed{RouteKind::answer, app.backlog_act(app, w), {}};
    }
    if (row.handler == nullptr || !(app.*(row.handler))) return Routed{RouteKind::answer, Response{404, "", "", false}, {}};
    return Routed{RouteKind::answer, (app.*(row.handler))(app, query), {}};
  }
  if (listed) return Routed{RouteKind::answer, Response{405, "", "", false}, {}};
  return Routed{RouteKind::answer, Response{404, "", "", false}, {}};
}

namespace {

// prepare_payload derives Content-Length from the body, so it has to follow the body's assignment.
// The keep-alive choice copies the request's and may be overridden by the caller afterwards.
http::response<http::string_body> to_http(const Response& r, const Request& req) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (r.no_store) res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = r.body;
  res.prepare_payload();
  return res;
}

// One waker of the relay, removed when its holder ends.
class WakerRegistration {
 public:
  WakerRegistration(Updates& updates, std::uint64_t id) : updates_(updates), id_(id) {}
  // Not copyable, because a copy's destructor would remove the waker while the other holder still
  // relies on it.
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;
  ~WakerRegistration() { updates_.remove_waker(id_); }

 private:
  Updates& updates_;
  std::uint64_t id_;
};

// Serves one browser: handshake, snapshot replay, then a loop that writes new texts while a second
// coroutine reads. Both run on the connection's strand, so the plain shared booleans need no lock.
// The loop ends on a write error, the reader's end, a closed relay or the shutdown.
asio::awaitable<void> ws_conn(beast::tcp_stream stream, Request req, AppState app, bool good) {
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
  // Removes the 60 second deadline http_session set on this stream; the WebSocket layer's own
  // timeouts, set next, take over.
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kInboundLimit);
  auto [aec] = co_await ws->async_accept(req, kTuple);
  if (aec) co_return;
  // A bad token is refused after the handshake, because a browser script can see a close code but
  // not the status of a failed upgrade.
  if (!good) {
    co_await ws->async_close(websocket::close_reason(websocket::close_code::policy_error, "invalid token"), kTuple);
    co_return;
  }
  Relay& relay = *app.relay;
  // Counted from here until the end of the function; the shutdown drain waits for this count to
  // reach zero. Connections refused above were not counted.
  app.live_sockets->fetch_add(1);
  // Subscribing before taking the snapshot means a text sent in between may arrive twice but is
  // not lost. In the opposite order it could fall between the two.
  auto pos = relay.updates.subscribe();
  const auto initial = initial_texts(relay);
  ws->text(true);
  bool alive = true;
  for (const auto& t : initial) {
    auto [ec, n] = co_await ws->async_write(asio::buffer(t), kTuple);
    if (ec) {
      alive = false;
      break;
    }
  }
  auto exec = co_await asio::this_coro::executor;
  // Used as a wake-up signal rather than a clock: it is set to the far future, and cancelling it
  // resumes the waiting loop.
  auto timer = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  auto pending = std::make_shared<bool>(false);
  auto reader_done = std::make_shared<bool>(false);
  // The waker holds the timer weakly, so a wake-up that arrives after the connection is gone finds
  // nothing to cancel.
  const std::weak_ptr<asio::steady_timer> weak = timer;
  // The waker holds this connection's executor, so it must go with the frame:
  // a frame the shutdown destroys unfinished never reaches the end of the loop,
  // and a waker left in the relay would outlive the io_context it names.
  const WakerRegistration waker(relay.updates, relay.updates.add_waker([weak, pending, exec] {
    // The waker runs on the sender's thread, so it posts to the connection's strand instead of
    // touching the flag and the timer directly.
    asio::post(exec, [weak, pending] {
      *pending = true;
      if (auto t = weak.lock()) t->cancel();
    });
  }));
  // Everything a browser sends is read only to be dropped: nothing of it may
  // reach the session.
  asio::co_spawn(
      exec,
      [ws, timer, reader_done]() -> asio::awaitable<void> {
        // Reading must go on even though the data is unwanted: the WebSocket layer handles pings,
        // pongs and close frames within reads, and a departed browser shows up here as an error.
        beast::flat_buffer buf;
        for (;;) {
          auto [ec, n] = co_await ws->async_read(buf, kTuple);
          if (ec) break;
          buf.consume(buf.size());
        }
        *reader_done = true;
        // Wakes the writing loop, which may be asleep on the timer, so that it notices
        // reader_done.
        timer->cancel();
      },
      asio::detached);
  bool closed_by_us = false;
  while (alive) {
    // Tested at the top of each round, so the wake-up sent by the interrupt leads straight to a
    // close frame.
    if (app.shutdown->load()) {
      co_await ws->async_close(websocket::close_reason(websocket::close_code::normal, "bridge shutting down"), kTuple);
      closed_by_us = true;
      break;
    }
    if (*reader_done) break;
    *pending = false;
    // May skip ahead: pos 10 with the oldest held text at 50 resumes at 50, so a slow browser
    // loses old texts instead of delaying the sender.
    const auto texts = relay.updates.take(pos);
    if (texts.empty()) {
      // Tested only after an empty take, so texts still held are delivered before the connection
      // ends.
      if (relay.updates.closed()) break;
      if (!*pending) {
        // A text sent just after the empty take is not missed: its posted wake-up runs on this
        // strand, hence after the wait has begun, and cancels it.
        timer->expires_at(asio::steady_timer::time_point::max());
        co_await timer->async_wait(kTuple);
      }
      continue;
    }
    // The vector shares ownership of the texts, so a buffer stays valid during its write even if
    // the relay drops that text meanwhile.
    for (const auto& t : texts) {
      auto [ec, n] = co_await ws->async_write(asio::buffer(*t), kTuple);
      if (ec) {
        alive = false;
        break;
      }
    }
  }
  (void)closed_by_us;
  // Closing the socket makes the reader's outstanding read fail, which is what lets the wait below
  // finish.
  if (!*reader_done) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
  // Waits for the reader so that the live count falls only once both coroutines are done with the
  // socket. The reader's cancel usually cuts the 20 ms step short.
  while (!*reader_done) {
    timer->expires_after(std::chrono::milliseconds(20));
    co_await timer->async_wait(kTuple);
  }
  app.live_sockets->fetch_sub(1);
}

// The attention listener's requests: each answered on the blocking pool, since
// its work waits on child programs for up to a minute.
asio::awaitable<AttentionResponse> attention_answer(const AppState& app, const Request& req, asio::thread_pool& blocking) {
  // An absent header gives none, while one sent without a value gives an empty string, so the
  // handler can tell them apart.
  const auto header = [&req](std::string_view name) -> std::optional<std::string> {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  AttentionRequest a;
  a.method = std::string_view(req.method_string().data(), req.method_string().size());
  a.target = std::string_view(req.target().data(), req.target().size());
  a.authorization = header("authorization");
  a.login = header("tailscale-user-login");
  a.body = req.body();
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking.get_executor(), asio::use_awaitable);
  AttentionResponse r;
  // A throwing handler is turned into a 500 with a JSON body. If the exception left this
  // coroutine, the connection would end and the client would get no answer.
  try {
    r = app.attention(a);
  } catch (const std::exception& e) {
    r.response = Response{500, "application/json",
                          std::string(R"({"type":"about:blank","title":"handler failed","status":500,"detail":)") +
                              json_text::quote(e.what(), false) + "}",
                          false};
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return r;
}

// Handles one connection's requests in sequence until an error, a refusal to keep alive, or an
// upgrade that takes the stream away. AppState is taken by value so that it lives as long as the
// coroutine.
asio::awaitable<void> http_session(tcp::socket socket, AppState app, asio::thread_pool* blocking, bool attention) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may already have taken in the start of the next request;
  // a new buffer per round would lose those bytes.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request needs a new one with its limits set
    // again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Set anew for each request, so a kept-alive connection that stays idle is dropped after 60
    // seconds.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec) {
      // Only the two limit errors get an answer, always as HTTP/1.1 (the 11). Other errors, such
      // as the client closing or the deadline passing, end the session silently.
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = ec == http::error::body_limit ? "Failed to buffer the request body: length limit exceeded"
                                                    : "request too large";
        // The rest of the oversized request is still unread, so the connection cannot be used for
        // another one.
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, kTuple);
      }
      co_return;
    }
    Request req = parser.release();
    // The attention listener shares this function but bypasses the route table, so the board's
    // pages cannot be reached through its port.
    if (attention && blocking) {
      const auto answered = co_await attention_answer(app, req, *blocking);
      auto res = to_http(answered.response, req);
      if (!answered.allow.empty()) res.set(http::field::allow, answered.allow);
      if (app.shutdown->load()) res.keep_alive(false);
      if (req.method() == http::verb::head) {
        // The headers are copied from the full answer, so a 120-byte body still yields
        // Content-Length: 120 while no body bytes follow.
        http::response<http::empty_body> head{res.result(), res.version()};
        for (const auto& f : res.base()) head.set(f.name_string(), f.value());
        auto [hec, hn] = co_await http::async_write(stream, head, kTuple);
        if (hec || !head.keep_alive()) break;
        continue;
      }
      auto [aec, an] = co_await http::async_write(stream, res, kTuple);
      if (aec || !res.keep_alive()) break;
      continue;
    }
    WriteRequest write;
    const auto header = [&req](http::field f) -> std::optional<std::string> {
      const auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string(it->value());
    };
    write.host = header(http::field::host);
    write.origin = header(http::field::origin);
    write.content_type = header(http::field::content_type);
    write.body = req.body();
    const std::string_view target(req.target().data(), req.target().size());
    Routed routed;
    if (target.starts_with("/backlog") && blocking) {
      // The board's routes wait on the store, the claim sweep and the verbs'
      // children: they run on the blocking pool, never on the listener's threads.
      auto home = co_await asio::this_coro::executor;
      co_await asio::post(blocking->get_executor(), asio::use_awaitable);
      routed = route(app, req.method(), target, write);
      co_await asio::post(home, asio::use_awaitable);
    } else {
      routed = route(app, req.method(), target, write);
    }
    if (routed.kind == RouteKind::websocket) {
      std::string error;
      const auto query = decode_query(routed.query, &error);
      Response refusal;
      bool refused = false;
      // The upgrade test comes first, so a plain GET of /ws gets 426 whatever its query says. A
      // HEAD request gets there too, since an upgrade requires GET.
      if (!websocket::is_upgrade(req)) {
        refusal = Response{426, "text/plain; charset=utf-8", "expected a WebSocket upgrade", false};
        refused = true;
      } else if (!query) {
        refusal = Response{400, "text/plain; charset=utf-8", "Failed to deserialize query string: " + error, false};
        refused = true;
      }
      if (!refused) {
        // A wrong token is passed on instead of being refused here, so that ws_conn can report it
        // with a close code.
        const bool good = token_matches(query->t, *app.token);
        co_await ws_conn(std::move(stream), std::move(req), app, good);
        // The stream and the request have been moved away, so neither may be used after this
        // point.
        co_return;
      }
      auto res = to_http(refusal, req);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      // A refused upgrade leaves the connection open for further requests when the client asked
      // for that.
      if (wec || !req.keep_alive()) co_return;
      continue;
    }
    auto res = to_http(routed.response, req);
    // Read after the handler ran, so a request in progress when the interrupt arrives is still
    // answered, then its connection closes.
    if (app.shutdown->load()) res.keep_alive(false);
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{res.result(), res.version()};
      for (const auto& f : res.base()) head.set(f.name_string(), f.value());
      auto [wec, wn] = co_await http::async_write(stream, head, kTuple);
      if (wec || !head.keep_alive()) break;
      continue;
    }
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // Reached when an answer ended the keep-alive or a write failed; closing the sending side first
  // tells the client that no more data follows.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Runs on the listeners' strand, as the interrupt that closes `acceptor` does: an
// acceptor is not safe to close on one thread while another accepts on it or
// asks whether it is open. Each connection gets a strand of its own on `sessions`.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor sessions, AppState app,
                                  asio::thread_pool* blocking, bool attention) {
  for (;;) {
    // The new socket is bound to its own strand, so its handlers do not overlap although several
    // threads run the io_context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(sessions), kTuple);
    if (ec) {
      // A closed acceptor or the shutdown ends the loop. Another error, such as a client that gave
      // up before being accepted, costs only that one connection.
      if (!acceptor.is_open() || app.shutdown->load()) co_return;
      continue;
    }
    // Taken beforehand because the next call moves the socket, and the order in which arguments
    // are evaluated is unspecified.
    auto exec = socket.get_executor();
    asio::co_spawn(exec, http_session(std::move(socket), app, blocking, attention), asio::detached);
  }
}

bool loopback_address(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

int run(const WebArgs& args, const fs::path& socket, const RouteInstaller& install) {
  RunHooks hooks;
  hooks.install = install;
  return run_with(args, socket, hooks);
}

// Blocks until an interrupt or a server error, returning 0 for a normal end and 1 for any failure.
// It attaches before binding, so an unreachable session is reported without a port being opened.
// The lambdas here capture locals by reference, which holds only because the threads are joined
// before returning.
int run_with(const WebArgs& args, const fs::path& socket, const RunHooks& hooks) {
  const auto token = mint_token();
  if (!token) {
    std::fprintf(stderr, "%scannot read /dev/urandom to mint an auth token\n", kPrefix);
    return 1;
  }
  auto relay = std::make_shared<Relay>();
  auto stop = std::make_shared<UpstreamStop>();
  std::promise<std::optional<std::string>> attached;
  auto attached_result = attached.get_future();
  std::thread upstream([socket, relay, stop, &attached, timing = hooks.timing] {
    upstream_loop(socket, *relay, [&attached](std::optional<std::string> r) { attached.set_value(std::move(r)); }, *stop,
                  timing);
  });
  // Each return after the thread has started must call this, since destroying a joinable
  // std::thread terminates the process. The request comes first because the upstream loop would
  // otherwise keep running and block the join.
  const auto end_upstream = [&] {
    stop->request();
    upstream.join();
  };
  std::optional<std::string> first;
  try {
    // Waits for the outcome of the first attach: none means attached, a text is the reason it
    // failed.
    first = attached_result.get();
  } catch (const std::future_error&) {
    end_upstream();
    std::fprintf(stderr, "%supstream task exited before attaching\n", kPrefix);
    return 1;
  }
  if (first) {
    end_upstream();
    std::fprintf(stderr, "%s%s\n", kPrefix, first->c_str());
    return 1;
  }

  asio::io_context io;
  // Both acceptors, the signal set and the drain timer share this strand, so the interrupt handler
  // cannot overlap an accept.
  const auto listeners = asio::make_strand(io);
  // A colon marks an IPv6 address, which needs brackets before a port: "::1" with 8080 becomes
  // "[::1]:8080".
  const bool bracket = args.bind.find(':') != std::string::npos;
  const std::string address = (bracket ? "[" + args.bind + "]" : args.bind) + ":" + std::to_string(args.port);
  tcp::acceptor acceptor(listeners);
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(args.bind, std::to_string(args.port), ec);
  // The second text remains in use when resolving succeeds but yields an empty list.
  std::string bind_error = ec ? ec.message() : "could not resolve to any address";
  bool in_use = false;
  bool bound = false;
  if (!ec) {
    // Tries the addresses in order and keeps the first that gets through open, bind and listen;
    // each step is skipped once an earlier one failed. The error and in_use kept for the message
    // are those of the last address tried.
    for (const auto& e : endpoints) {
      beast::error_code bec;
      acceptor.open(e.endpoint().protocol(), bec);
      if (!bec) acceptor.set_option(tcp::acceptor::reuse_address(true), bec);
      if (!bec) acceptor.bind(e.endpoint(), bec);
      if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
      if (!bec) {
        bound = true;
        break;
      }
      bind_error = bec.message();
      in_use = bec == asio::error::address_in_use;
      beast::error_code ignored;
      // The same acceptor is reused for the next address, and opening one that is already open is
      // an error.
      acceptor.close(ignored);
    }
  }
  if (!bound) {
    end_upstream();
    std::fprintf(stderr, "%scannot bind %s: %s\n", kPrefix, address.c_str(), bind_error.c_str());
    if (in_use) port_holder_note(socket, args.port);
    return 1;
  }
  // Interrupts are taken from here on, so one that follows the banner at once
  // still ends the bridge gracefully.
  asio::signal_set signals(listeners, SIGINT);
  // A wildcard address is not something a browser can open, so the printed link holds a
  // placeholder instead.
  const bool all = args.bind == "::" || args.bind == "0.0.0.0";
  const std::string host = all ? "<this-host>" : bracket ? "[" + args.bind + "]" : args.bind;
  beast::error_code lec;
  // Judges the address really bound, not the argument, so a name such as "localhost" is decided by
  // what it resolved to. If the lookup fails, writes stay off.
  const auto local = acceptor.local_endpoint(lec);
  const bool writable = !lec && loopback_address(local.address());
  std::printf("jiv mux web (%s): http://%s:%u/?t=%s\n", writable ? "backlog writes on, loopback only" : "read-only",
              host.c_str(), unsigned{args.port}, token->c_str());
  if (all) std::printf("  bound to all interfaces - reach it over tailscale/LAN; the URL token is the only guard.\n");
  // Output to a pipe is buffered, so without this a program waiting for the link might not see it
  // while the bridge runs.
  std::fflush(stdout);
  if (!writable)
    std::fprintf(stderr,
                 "%swarning: this bridge is reachable beyond this machine over unencrypted HTTP; anyone who sees the "
                 "link can watch every pane of the session\n",
                 kPrefix);
  auto guard = WebStateFile::write(socket, args.bind, args.port, *token);

  // Everything must be set before the accept loops start, because they copy this object and would
  // miss handlers assigned later.
  AppState app;
  app.fleet_page = fleet_html_path();
  const auto rundown = rundown_page();
  app.rundown_page = rundown.path;
  app.root_resolved = rundown.root_resolved;
  app.relay = relay;
  app.token = std::make_shared<const std::string>(*token);
  app.shutdown = std::make_shared<std::atomic<bool>>(false);
  app.live_sockets = std::make_shared<std::atomic<int>>(0);
  app.writable = writable;
  app.layout_agents = [relay] { return web::layout_agents(*relay); };
  install_pages(app);
  // Runs after the built-in pages, so an installer can replace their handlers as well as add its
  // own, including the attention handler tested below.
  if (hooks.install) hooks.install(app);
  // The attention API always listens on the loopback alone, apart from the
  // token-guarded board: its reads are open, its answers need a sink token.
  tcp::acceptor attention_acceptor(listeners);
  asio::thread_pool blocking_pool(4);
  bool attention_bound = false;
  if (args.attention_api && app.attention) {
    beast::error_code aec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), args.attention_port);
    attention_acceptor.open(at.protocol(), aec);
    if (!aec) attention_acceptor.set_option(tcp::acceptor::reuse_address(true), aec);
    if (!aec) attention_acceptor.bind(at, aec);
    if (!aec) attention_acceptor.listen(asio::socket_base::max_listen_connections, aec);
    // A failure here is reported but not fatal: the board goes on, and attention_bound stays false
    // so no accept loop is started.
    if (aec) {
      std::fprintf(stderr, "%scannot bind the attention api on 127.0.0.1:%u: %s\n", kPrefix, unsigned{args.attention_port},
                   aec.message().c_str());
      beast::error_code ignored;
      attention_acceptor.close(ignored);
    } else {
      attention_bound = true;
      std::printf("jiv mux web attention api: http://127.0.0.1:%u/v1/attention/items\n", unsigned{args.attention_port});
      std::fflush(stdout);
      std::fprintf(stderr,
                   "%swarning: the attention api lists the operator's attention items to every local user without a "
                   "credential; answering needs a configured sink's token\n",
                   kPrefix);
    }
  }

  asio::steady_timer drain(listeners);
  const auto started_drain = std::make_shared<std::chrono::steady_clock::time_point>();
  std::function<void()> drain_step;
  // Calls itself through the timer every 50 ms until no WebSocket is counted or the limit has
  // passed. With one browser still connected, rounds go on at about 0, 50, 100 ms and stop soon
  // after 1500 ms.
  drain_step = [&] {
    if (app.live_sockets->load() == 0 || std::chrono::steady_clock::now() - *started_drain > kDrainLimit) {
      io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(50));
    drain.async_wait([&](beast::error_code) { drain_step(); });
  };
  signals.async_wait([&](beast::error_code e, int) {
    if (e) return;
    // The flag is set before the wake-up, because a woken connection tests it at once and would
    // otherwise go back to sleep.
    app.shutdown->store(true);
    beast::error_code ignored;
    acceptor.close(ignored);
    attention_acceptor.close(ignored);
    relay->updates.wake_all();
    *started_drain = std::chrono::steady_clock::now();
    drain_step();
  });
  asio::co_spawn(listeners, accept_loop(acceptor, io.get_executor(), app, &blocking_pool, false), asio::detached);
  if (attention_bound)
    asio::co_spawn(listeners, accept_loop(attention_acceptor, io.get_executor(), app, &blocking_pool, true),
                   asio::detached);
  // Keeps the count between 2 and 8: a machine reporting 4 gets 4, one reporting 32 gets 8, and an
  // unknown count, reported as 0, gives 2.
  const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  std::string server_error;
  std::mutex error_mu;
  for (unsigned i = 0; i < workers; ++i)
    pool.emplace_back([&] {
      try {
        io.run();
      } catch (const std::exception& e) {
        std::lock_guard lock(error_mu);
        // Keeps the first error only; stopping the io_context then makes the other workers return
        // too, so the joins below can finish.
        if (server_error.empty()) server_error = e.what();
        io.stop();
      }
    });
  // The workers end before the upstream thread is stopped, so no connection is still running while
  // the rest is taken down.
  for (auto& t : pool) t.join();
  end_upstream();
  // Held from the moment the port was bound until both the workers and the upstream thread have
  // ended.
  guard.reset();
  if (!server_error.empty()) {
    std::fprintf(stderr, "%sserver error: %s\n", kPrefix, server_error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace jiv::web
