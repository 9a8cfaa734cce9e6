/*
 * Serves scripted WebSocket replies on a Unix socket, with one thread accepting and one more per
 * connection. Each text message goes through answer(), which records it, wakes waiting tests and
 * returns the frames that serve() then sends in order. The script, the received messages and the
 * list of open descriptors are shared under mu_, while the flags and counters are atomics.
 * Shutdown works by waking blocked threads through their sockets and then joining them.
 */
#include "fakes/codex_app_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace jiv::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

FakeAppServer::FakeAppServer(std::filesystem::path socket) : socket_(std::move(socket)) {
  std::error_code ec;
  std::filesystem::create_directories(socket_.parent_path(), ec);
  // A socket file left at this path would make bind fail.
  std::filesystem::remove(socket_, ec);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    // Marks a server that never started: no accept thread runs, and the destructor skips this
    // descriptor.
    listen_fd_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Once the accept thread is joined, no worker or descriptor can be added, so
// workers_ can be walked without the lock. The lock is released before the joins because each
// worker takes it to unlist its descriptor.
FakeAppServer::~FakeAppServer() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
}

void FakeAppServer::set_script(Script s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(s);
}

// Zero means upgrade normally. The value is read once as a connection starts being served, so
// connections already past that point keep going.
void FakeAppServer::refuse_upgrade(int status) { refuse_status_ = status; }

std::vector<std::string> FakeAppServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<std::string> FakeAppServer::received_at_least(std::size_t n, std::chrono::milliseconds patience) const {
  std::unique_lock<std::mutex> lock(mu_);
  arrived_.wait_for(lock, patience, [&] { return received_.size() >= n; });
  return received_;
}

void FakeAppServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept is retried; any other failure ends the loop.
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

std::vector<AppFrame> FakeAppServer::answer(const std::string& request) {
  std::string method;
  std::string id_json = "null";
  auto doc = nlohmann::ordered_json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto m = doc.find("method"); m != doc.end() && m->is_string()) method = m->get<std::string>();
    if (auto i = doc.find("id"); i != doc.end()) id_json = i->dump();
  }
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(request);
    // Copied so that the script runs without the lock: it may call received() or set_script()
    // itself, and a slow one holds up only its own connection.
    script = script_;
  }
  arrived_.notify_all();
  // Recorded but never answered, even when a script is set.
  if (method == "initialized") return {};
  if (script) return script(request, method, id_json);
  if (method == "initialize")
    return {AppFrame::of(R"({"id":"init","result":{"userAgent":"codex-stand-in/0.0.0","codexHome":"/codex"}})")};
  // A request without an id is a notification and gets no reply.
  if (id_json == "null") return {};
  // The id is already JSON, so its type survives: 7 gives {"id":7,"result":{}} and "a" gives
  // {"id":"a","result":{}}.
  return {AppFrame::of("{\"id\":" + id_json + ",\"result\":{}}")};
}

void FakeAppServer::serve(int fd) {
  asio::io_context ioc;
  asio::local::stream_protocol::socket sock(ioc);
  beast::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return;
  // Off the list before the socket closes, so the destructor never shuts down a
  // descriptor number that has since been given to another file.
  struct Unlist {
    FakeAppServer* self;
    int fd;
    // Locals are destroyed in reverse order, so this runs before sock closes the descriptor.
    ~Unlist() {
      std::lock_guard<std::mutex> lock(self->mu_);
      std::erase(self->open_fds_, fd);
    }
  } unlist{this, fd};
  if (int status = refuse_status_.load(); status != 0) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.body() = "no websocket here";
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(asio::socket_base::shutdown_both, ec);
    return;
  }
  websocket::stream<asio::local::stream_protocol::socket&> ws(sock);
  // Each message goes out as a single frame, however large it is.
  ws.auto_fragment(false);
  ws.read_message_max(256u * 1024 * 1024);
  ws.accept(ec);
  if (ec) return;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return;
    // Binary messages are skipped without being recorded.
    if (!ws.got_text()) continue;
    for (const auto& f : answer(beast::buffers_to_string(buf.data()))) {
      if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
      switch (f.kind) {
        case AppFrame::Kind::Text:
          ws.text(true);
          ws.write(asio::buffer(f.text), ec);
          break;
        case AppFrame::Kind::Binary:
          ws.binary(true);
          ws.write(asio::buffer(f.text), ec);
          break;
        case AppFrame::Kind::Ping:
          ws.ping({}, ec);
          break;
        case AppFrame::Kind::Bytes: {
          // Builds a message of exactly the given size that is still valid JSON: "10" gives a
          // quote, eight x's and a quote. The size must be at least 2 to hold both quotes.
          std::string big(std::stoul(f.text), 'x');
          big.front() = '"';
          big.back() = '"';
          ws.text(true);
          ws.write(asio::buffer(big), ec);
          break;
        }
        case AppFrame::Kind::Close:
          ws.close(websocket::close_code::normal, ec);
          return;
        case AppFrame::Kind::Drop:
          // Unlike Close, this ends the connection without a WebSocket close frame.
          sock.shutdown(asio::socket_base::shutdown_both, ec);
          return;
      }
      if (ec) return;
    }
  }
}

}  // namespace jiv::fakes
