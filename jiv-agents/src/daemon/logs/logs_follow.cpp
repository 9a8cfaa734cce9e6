#include "daemon/logs/logs_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/json_text/json_text.h"
#include "registry/state/registry_store.h"

namespace jiv::logs {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Json = json_text::Json;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollEvery = 500ms;
constexpr auto kPingEvery = 30s;
constexpr auto kHandshakeLimit = 10s;
// What the follower reads from its client: only detach and close words, so
// anything larger is not a client of this stream.
constexpr size_t kClientMessageMax = 64 * 1024;

constexpr auto kAwait = asio::use_awaitable;

// Runs `released` when the last holder of a follow lets go, after the socket
// (declared after it) has closed.
struct Released {
  std::function<void()> fn;
  ~Released() {
    if (fn) fn();
  }
};

struct Follow {
  Released released;
  websocket::stream<Socket> ws;
  asio::steady_timer wake;
  bool client_gone = false;

  Follow(const asio::any_io_executor& strand, std::function<void()> done) : released{std::move(done)}, ws(strand), wake(strand) {}
};

bool is_regular_or_missing(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode);
}

// The client's side of the stream: a text message, a close or any failure
// ends the follow; what else it sends is read and dropped.
awaitable<void> read_client(std::shared_ptr<Follow> f) {
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    buf.clear();
    co_await f->ws.async_read(buf, asio::redirect_error(kAwait, ec));
    if (ec || f->ws.got_text()) break;
  }
  f->client_gone = true;
  f->wake.cancel();
}

awaitable<bool> send(Follow& f, bool binary, const std::string& bytes) {
  beast::error_code ec;
  f.ws.binary(binary);
  co_await f.ws.async_write(asio::buffer(bytes), asio::redirect_error(kAwait, ec));
  co_return !ec;
}

awaitable<void> close_stream(Follow& f) {
  beast::error_code ec;
  co_await f.ws.async_close(websocket::close_code::normal, asio::redirect_error(kAwait, ec));
  // Whatever the client did with the close, its reader must end now.
  beast::get_lowest_layer(f.ws).shutdown(asio::socket_base::shutdown_both, ec);
}

// Why the follow must end after a poll found `now`, or nothing.
std::optional<std::string> poll_verdict(const std::optional<FileStat>& now, uint64_t inode, uint64_t offset,
                                        uint64_t last_size, const fs::path& path) {
  if (!now) return "log file disappeared: " + path.string() + "\n";
  if (now->inode != inode) return "log file rotated (inode changed): " + path.string() + "\n";
  if (now->size < offset) return "log file truncated: " + path.string() + "\n";
  if (now->size < last_size) return "log file truncated (size shrank across poll): " + path.string() + "\n";
  return std::nullopt;
}

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The file as the follow found it when it began: opened and measured before the
// ack goes out, so every byte appended after the client has its ack is sent.
struct Start {
  std::shared_ptr<OpenFile> file = std::make_shared<OpenFile>();
  std::optional<FileStat> at;
  bool ok = false;
};

Start begin_follow(const fs::path& path) {
  Start s;
  // Non-blocking, so a FIFO put in the log's place cannot hold the open.
  s.file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat opened {};
  s.at = stat(path);
  s.ok = s.file->fd >= 0 && ::fstat(s.file->fd, &opened) == 0 && S_ISREG(opened.st_mode) && s.at;
  return s;
}

awaitable<void> stream_follow(std::shared_ptr<Follow> f, fs::path path, Start begun) {
  const std::string disappeared = "log file disappeared: " + path.string() + "\n";
  OpenFile& file = *begun.file;
  const auto& start = begun.at;
  if (!begun.ok) {
    (void)co_await send(*f, false, end_frame(disappeared));
    co_return;
  }
  uint64_t offset = start->size, last_size = start->size;
  // One buffer for every read: a busy log then costs no allocation per message.
  std::string chunk;
  const uint64_t inode = start->inode;
  asio::co_spawn(f->ws.get_executor(), read_client(f), asio::detached);

  auto next_ping = Clock::now() + kPingEvery;
  auto next_poll = Clock::now();
  std::optional<std::string> reason;
  while (!f->client_gone) {
    f->wake.expires_at(std::min(next_ping, next_poll));
    beast::error_code ec;
    co_await f->wake.async_wait(asio::redirect_error(kAwait, ec));
    if (f->client_gone) break;
    auto now = Clock::now();
    if (now >= next_ping) {
      next_ping = now + kPingEvery;
      co_await f->ws.async_ping({}, asio::redirect_error(kAwait, ec));
      if (ec) break;
    }
    if (now < next_poll) continue;
    next_poll = now + kPollEvery;
    auto seen = stat(path);
    if ((reason = poll_verdict(seen, inode, offset, last_size, path))) break;
    last_size = seen->size;
    if (seen->size <= offset) continue;
    if (!read_into(file.fd, offset, chunk) || chunk.empty()) continue;
    offset += chunk.size();
    if (!co_await send(*f, true, chunk)) break;
    // More than one read's worth was waiting: the next poll comes at once,
    // since this send waited for the client to take the last one.
    if (offset < seen->size) next_poll = Clock::now();
  }
  if (reason) (void)co_await send(*f, false, end_frame(*reason));
  co_await close_stream(*f);
}

awaitable<void> serve(std::shared_ptr<Follow> f, std::string ack, fs::path path) {
  beast::error_code ec;
  Start begun = begin_follow(path);
  co_await asio::async_write(beast::get_lowest_layer(f->ws), asio::buffer(ack), asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  f->ws.set_option(limits);
  f->ws.read_message_max(kClientMessageMax);
  // Each read goes out as one frame written at once, not in write-buffer-sized pieces.
  f->ws.auto_fragment(false);
  co_await f->ws.async_accept(asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  // Room in the socket for one whole message, so a message usually leaves in
  // one write instead of a write per default buffer's worth and a wait between.
  // The kernel holds it to its own limit; the follow still reads no further
  // until the client has taken the message.
  beast::get_lowest_layer(f->ws).set_option(asio::socket_base::send_buffer_size(static_cast<int>(kReadCap)), ec);
  co_await stream_follow(f, std::move(path), std::move(begun));
}

void log_task_failure(std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: a log follow failed: %s\n", e.what());
  } catch (...) {
    std::fputs("jiv-agents-daemon: a log follow failed with a non-standard exception\n", stderr);
  }
}

}  // namespace

std::optional<fs::path> registry_log_path(const fs::path& registry, std::string_view name) {
  auto doc = registry_store::read(registry);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto rows = doc->find("agents");
  if (rows == doc->end()) rows = doc->find("entries");
  if (rows == doc->end() || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto n = row.find("name");
    if (n == row.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    auto p = row.find("log_path");
    if (p == row.end() || !p->is_string()) return std::nullopt;
    return fs::path(p->get<std::string>());
  }
  return std::nullopt;
}

std::optional<FileStat> stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStat{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

Result<std::string, std::string> read_from(int fd, uint64_t offset, size_t cap) {
  std::string out;
  JIV_TRY(read_into(fd, offset, out, cap));
  return out;
}

Result<void, std::string> read_into(int fd, uint64_t offset, std::string& out, size_t cap) {
  // The buffer grows by doubling from what it already holds, so a buffer kept
  // across polls costs no allocation once it has reached the size reads need.
  if (out.capacity() > out.size()) out.resize(std::min(cap, out.capacity()));
  if (out.empty()) out.resize(std::min<size_t>(cap, 64 * 1024));
  if (out.size() > cap) out.resize(cap);
  size_t got = 0;
  while (got < cap) {
    if (got == out.size()) out.resize(std::min(cap, out.size() * 2));
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return Err(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return {};
}

std::string end_frame(std::string_view reason) {
  Json j = Json::object();
  j["t"] = "end";
  j["msg"] = std::string(reason);
  return json_text::compact_dumps(j, false);
}

protocol::Response no_log_path(uint64_t id, std::string_view name) {
  return protocol::Response::err(id, protocol::ErrorCode::agent_not_found,
                                 "agent `" + std::string(name) + "` has no tee'd log path to follow");
}

void handle_logs(asio::io_context& io, int fd, const paths::AgentsHome& home, const protocol::Request& req,
                 std::function<void()> released) {
  std::string name;
  if (req.params.is_object()) {
    auto n = req.params.find("name");
    if (n != req.params.end() && n->is_string()) name = n->get<std::string>();
  }
  auto path = registry_log_path(home.registry_json(), name);
  // Only a regular file is followed: a FIFO would hold the reader, a device
  // would stream without end, a directory has nothing to append.
  protocol::Response answer = path && is_regular_or_missing(*path) ? protocol::Response::ok(req.id, Json{{"streaming", true}})
                                                                   : no_log_path(req.id, name);
  auto framed = protocol::frame(protocol::response_body(answer));
  asio::any_io_executor strand = asio::make_strand(io);
  auto follow = std::make_shared<Follow>(strand, std::move(released));
  beast::error_code ec;
  beast::get_lowest_layer(follow->ws).assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  if (!framed) return;
  if (answer.error) {
    asio::co_spawn(
        strand,
        [follow, bytes = std::move(*framed)]() -> awaitable<void> {
          beast::error_code write_ec;
          co_await asio::async_write(beast::get_lowest_layer(follow->ws), asio::buffer(bytes),
                                     asio::redirect_error(kAwait, write_ec));
        },
        log_task_failure);
    return;
  }
  asio::co_spawn(strand, serve(follow, std::move(*framed), std::move(*path)), log_task_failure);
}

}  // namespace jiv::logs
