#include "telemetry/otel_receiver/otel_receiver.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/agents_config/agents_settings.h"
#include "os/atomic_file/atomic_file.h"
#include "telemetry/otel_ingest/ingest.h"
#include "telemetry/otel_ingest/otel_ingest.h"
#include "telemetry/otel_receiver/internal/bounds.h"

namespace jiv::otel_ingest::receiver {

namespace internal {
std::atomic<long long>& connection_bound_ms() {
  static std::atomic<long long> ms{std::chrono::milliseconds(kConnectionBound).count()};
  return ms;
}
// How a chunked body ended; outside the anonymous namespace since the
// connection's coroutine frame holds one.
enum class Chunked { complete, malformed, too_large };
}  // namespace internal

namespace {

using internal::Chunked;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// One whole line on the daemon's standard error, in one write so lines of
// concurrent connections never interleave.
void say(std::string line) {
  line += '\n';
  (void)atomic_file::write_all(STDERR_FILENO, line);
}

constexpr std::string_view kTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string answer(int status) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                                       : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 2\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}";
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first two whitespace-separated words of the request line.
std::pair<std::string_view, std::string_view> method_and_target(std::string_view line) {
  std::string_view words[2];
  std::size_t i = 0;
  for (auto& w : words) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    std::size_t from = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    w = line.substr(from, i - from);
  }
  return {words[0], words[1]};
}

std::optional<std::uint64_t> decimal_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  return v;
}

// The value of the first header line whose name (the text before its first
// colon, with no space allowed before the colon) is `lower` ignoring case.
std::optional<std::string_view> first_header(std::string_view headers, std::string_view lower) {
  while (!headers.empty()) {
    auto end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equal_ignoring_case(line.substr(0, colon), lower))
      return trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The content length the first content-length line of the head names; nothing
// for no such line or a value that is not a plain decimal number.
std::optional<std::uint64_t> content_length(std::string_view headers) {
  auto value = first_header(headers, "content-length");
  return value ? decimal_u64(*value) : std::nullopt;
}

// True when the head asks for a chunked body (its first "Transfer-Encoding"
// line's last coding is "chunked"), as the OpenTelemetry exporters of Node send it.
bool chunked_transfer(std::string_view headers) {
  auto value = first_header(headers, "transfer-encoding");
  if (!value) return false;
  auto last = value->rfind(',');
  return equal_ignoring_case(trimmed(value->substr(last == std::string_view::npos ? 0 : last + 1)), "chunked");
}

// Reads one chunk onto `buf`; false at the end of the stream or on a failure.
asio::awaitable<bool> read_chunk(tcp::socket& conn, std::string& buf) {
  std::size_t had = buf.size();
  buf.resize(had + kReadChunk);
  error_code ec;
  std::size_t n = co_await conn.async_read_some(asio::buffer(buf.data() + had, kReadChunk),
                                                asio::redirect_error(use_awaitable, ec));
  buf.resize(had + n);
  co_return !ec && n > 0;
}

// Decodes a chunked body into `out`, starting from the bytes already read in
// `raw`; chunk extensions and trailers are passed over.
asio::awaitable<Chunked> read_chunked(tcp::socket& conn, std::string raw, std::string& out) {
  std::size_t pos = 0;
  // Makes `raw` hold the line starting at `pos`; its end, or npos.
  auto line_end = [&]() -> asio::awaitable<std::size_t> {
    while (true) {
      auto end = raw.find("\r\n", pos);
      if (end != std::string::npos) co_return end;
      if (raw.size() - pos > kReadChunk || !co_await read_chunk(conn, raw)) co_return std::string::npos;
    }
  };
  while (true) {
    std::size_t end = co_await line_end();
    if (end == std::string::npos) co_return Chunked::malformed;
    std::string_view size_text = std::string_view(raw).substr(pos, end - pos);
    size_text = size_text.substr(0, size_text.find(';'));
    while (!size_text.empty() && ascii_space(size_text.back())) size_text.remove_suffix(1);
    if (size_text.empty() || size_text.size() > 8) co_return Chunked::malformed;
    std::size_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) co_return Chunked::malformed;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    pos = end + 2;
    if (size == 0) {
      // Trailer lines up to the empty one.
      while (true) {
        std::size_t t = co_await line_end();
        if (t == std::string::npos) co_return Chunked::malformed;
        bool empty = t == pos;
        pos = t + 2;
        if (empty) co_return Chunked::complete;
      }
    }
    if (out.size() + size > kBodyLimit) co_return Chunked::too_large;
    while (raw.size() < pos + size + 2)
      if (!co_await read_chunk(conn, raw)) co_return Chunked::malformed;
    if (raw.compare(pos + size, 2, "\r\n") != 0) co_return Chunked::malformed;
    out.append(raw, pos, size);
    pos += size + 2;
    raw.erase(0, pos);
    pos = 0;
  }
}

asio::awaitable<void> write_answer(tcp::socket& conn, std::string_view text) {
  error_code ec;
  co_await asio::async_write(conn, asio::buffer(text.data(), text.size()), asio::redirect_error(use_awaitable, ec));
}

// The status of one ingest; run on the blocking pool. Coroutines take their
// state as parameters, never as lambda captures, which outlive no suspension.
asio::awaitable<int> ingest_task(fs::path store, std::string body) {
  auto r = ingest(store, body);
  if (r) co_return 200;
  if (r.error().kind == IngestError::Kind::BadRequest) co_return 400;
  say("jiv OTEL ingest: storage failed: " + r.error().message());
  co_return 503;
}

void close_quietly(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

asio::awaitable<void> serve_task(std::shared_ptr<tcp::socket> conn, std::shared_ptr<asio::steady_timer> timer,
                                 fs::path store, asio::any_io_executor pool,
                                 std::shared_ptr<std::atomic<std::size_t>> live) {
  co_await handle_conn(*conn, std::move(store), std::move(pool));
  timer->cancel();
  close_quietly(*conn);
  live->fetch_sub(1);
}

// Serves one accepted connection under the connection bound, then closes it.
void serve(tcp::socket accepted, fs::path store, asio::any_io_executor pool,
           std::shared_ptr<std::atomic<std::size_t>> live) {
  auto ex = accepted.get_executor();
  auto conn = std::make_shared<tcp::socket>(std::move(accepted));
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(std::chrono::milliseconds(internal::connection_bound_ms().load()));
  timer->async_wait([conn](const error_code& ec) {
    if (!ec) close_quietly(*conn);
  });
  asio::co_spawn(ex, serve_task(conn, timer, std::move(store), std::move(pool), std::move(live)), asio::detached);
}

// Sets `done` once the stop flag is seen at a tick (the first at once), and
// closes the listener so the accept loop ends with it.
asio::awaitable<void> watch_stop(StopFlag stop, std::shared_ptr<tcp::acceptor> listener,
                                 std::shared_ptr<bool> done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*done) {
    if (stop->load()) {
      *done = true;
      error_code ec;
      listener->close(ec);
      co_return;
    }
    tick.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, StopFlag stop, fs::path store,
                                  Executors ex) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(co_await asio::this_coro::executor, watch_stop(stop, listener, done), asio::detached);
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  error_code ec;
  while (!*done) {
    // Each connection on a strand of its own, shared with its time-out.
    tcp::socket conn =
        co_await listener->async_accept(asio::make_strand(ex.io), asio::redirect_error(use_awaitable, ec));
    if (*done) break;
    if (ec) {
      say("jiv OTEL receiver: accept failed: " + ec.message());
      *done = true;
      break;
    }
    // Beyond the bound a connection is closed unanswered, as every refusal is.
    if (live->load() >= kMaxConnections) {
      close_quietly(conn);
      continue;
    }
    live->fetch_add(1);
    serve(std::move(conn), store, ex.pool, live);
  }
  listener->close(ec);
}

}  // namespace

asio::awaitable<void> handle_conn(tcp::socket& conn, fs::path store, asio::any_io_executor pool) {
  std::string buf;
  std::size_t head_end = std::string::npos;
  while (true) {
    std::size_t searched = buf.size() < 3 ? 0 : buf.size() - 3;
    if (!co_await read_chunk(conn, buf)) co_return;
    head_end = buf.find("\r\n\r\n", searched);
    if (head_end != std::string::npos) break;
    if (buf.size() > kHeadLimit) co_return;
  }
  std::string head = buf.substr(0, head_end + 4);
  std::string body = buf.substr(head_end + 4);
  buf.clear();
  std::string_view head_view = head;
  auto line_end = head_view.find("\r\n");
  auto [method, target] = method_and_target(head_view.substr(0, line_end));
  auto length = content_length(head_view.substr(line_end + 2));
  if (length && *length > kBodyLimit) {
    co_await write_answer(conn, kTooLarge);
    co_return;
  }
  if (!length && chunked_transfer(head_view.substr(line_end + 2))) {
    std::string decoded;
    switch (co_await read_chunked(conn, std::move(body), decoded)) {
      case Chunked::too_large:
        co_await write_answer(conn, kTooLarge);
        co_return;
      case Chunked::malformed:
        co_await write_answer(conn, answer(400));
        co_return;
      case Chunked::complete:
        body = std::move(decoded);
        break;
    }
  } else if (length) {
    while (body.size() < *length)
      if (!co_await read_chunk(conn, body)) break;
    if (body.size() > *length) body.resize(*length);
  } else {
    while (co_await read_chunk(conn, body)) {
      if (body.size() > kBodyLimit) {
        co_await write_answer(conn, kTooLarge);
        co_return;
      }
    }
  }
  int status = 404;
  if (method == "POST" && target == "/v1/logs") status = co_await asio::co_spawn(pool, ingest_task(std::move(store), std::move(body)), use_awaitable);
  co_await write_answer(conn, answer(status));
}

asio::awaitable<void> run_on_port(fs::path home, StopFlag stop, std::uint16_t port, Executors ex) {
  const fs::path dir = home / "otel";
  std::error_code fec;
  fs::create_directories(dir, fec);
  if (fec) {
    say("jiv OTEL receiver: cannot create state directory: " + fec.message());
    co_return;
  }
  auto strand = asio::make_strand(ex.io);
  auto listener = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4(kAddress), port);
  listener->open(at.protocol(), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(at, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    say("jiv OTEL receiver: cannot bind port " + std::to_string(port) + ": " + ec.message());
    co_return;
  }
  auto local = listener->local_endpoint(ec);
  if (ec) {
    say("jiv OTEL receiver: cannot read listener address: " + ec.message());
    co_return;
  }
  if (auto w = atomic_file::write_file_atomic_via(dir / "port", dir / "port.tmp", std::to_string(local.port()), 0644);
      !w) {
    say("jiv OTEL receiver: cannot publish endpoint: " + w.error().message());
    co_return;
  }
  // The accept loop and the stop watch share the listener's strand.
  co_await asio::co_spawn(strand, accept_loop(listener, stop, dir / "otel.db", ex), use_awaitable);
}

asio::awaitable<void> run(fs::path home, StopFlag stop, Executors ex) {
  auto port = receiver_port(home / "otel" / "port");
  if (!port) {
    say("jiv OTEL receiver: " + port.error().message());
    co_return;
  }
  co_await run_on_port(std::move(home), std::move(stop), *port, std::move(ex));
}

StopFlag spawn_for_daemon(const fs::path& home, bool sandbox, Executors ex) {
  if (sandbox) return nullptr;
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = home;
  if (!agents_config::telemetry_claude_otel(dir)) return nullptr;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto io = ex.io;
  asio::co_spawn(io, run(home, stop, std::move(ex)), asio::detached);
  return stop;
}

}  // namespace jiv::otel_ingest::receiver
