/*
 * Serves one length-prefixed JSON request per connection on a single background thread. The
 * constructor binds and listens before starting that thread, so a client can connect as soon as
 * construction has succeeded; connections are then handled one after another. The mutex guards the
 * request log, which callers may read while the thread runs.
 */
#include "fakes/frame_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace jiv::fakes {

namespace {

// A stream read may return fewer bytes than asked, hence the loop; an error or end of stream
// before `n` bytes gives false.
bool read_all(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return; SIGPIPE would by default
    // kill the whole test process.
    ssize_t put = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (put <= 0) return;
    off += static_cast<size_t>(put);
  }
}

std::string header(uint32_t n) {
  std::string h(4, '\0');
  // Lowest byte first: 300 (0x12c) becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

}  // namespace

FrameServer::FrameServer(std::filesystem::path socket, Mode mode, Payload payload)
    : socket_(std::move(socket)), mode_(mode), payload_(std::move(payload)) {
  std::filesystem::create_directories(socket_.parent_path());
  // bind() fails on a path that already exists, so a leftover socket file has to go first.
  std::filesystem::remove(socket_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    // Tells the destructor there is nothing to close; with no thread started, it skips the join as
    // well.
    listener_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

FrameServer::~FrameServer() {
  stop_ = true;
  // After the join no other thread touches the listener or held_, so both are used below without
  // the lock.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : held_) ::close(fd);
  std::filesystem::remove(socket_);
}

std::vector<std::string> FrameServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FrameServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout lets an idle loop notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
  }
}

void FrameServer::answer(int fd) {
  char head[4];
  std::string body;
  if (read_all(fd, head, 4)) {
    uint32_t n = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
    // bits.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    body.resize(n);
    // A body cut short is logged as an empty string, as is a connection that ends within the
    // length.
    if (!read_all(fd, body.data(), n)) body.clear();
  }
  {
    // Logged before any reply is written, so a client that has its answer will find its request in
    // requests().
    std::lock_guard lock(mu_);
    log_.push_back(body);
  }
  using Json = nlohmann::ordered_json;
  Json request = Json::parse(body, nullptr, false);
  // Text that does not parse yields a non-object instead of throwing, and is answered with id 1.
  const Json id = request.is_object() && request.contains("id") ? request["id"] : Json(1);
  Json reply;
  switch (mode_) {
    case Mode::silent: {
      std::lock_guard lock(mu_);
      // Kept open so the client waits on a live connection; the destructor closes it.
      held_.push_back(fd);
      return;
    }
    case Mode::close: ::close(fd); return;
    case Mode::oversized:
      // Only the length is sent, one byte over 16 MiB, with no body behind it.
      write_all(fd, header(16 * 1024 * 1024 + 1));
      ::close(fd);
      return;
    case Mode::error: reply = {{"id", id}, {"error", {{"code", "internal"}, {"message", "stand-in refuses"}}}}; break;
    case Mode::array: reply = {{"id", id}, {"result", {{"answers", Json::array()}, {"measured", true}}}}; break;
    case Mode::ok: {
      Json answers = Json::object();
      // Indexing a missing "params" inserts null, which fails the type check, so `answers` stays
      // empty.
      if (request.is_object() && request["params"].is_object() && request["params"]["handles"].is_array()) {
        for (const auto& h : request["params"]["handles"]) {
          if (h.is_string()) answers[h.get<std::string>()] = payload_ ? payload_(h.get<std::string>()) : Json::object();
        }
      }
      reply = {{"id", id}, {"result", {{"answers", answers}, {"measured", true}}}};
      break;
    }
  }
  const std::string text = reply.dump();
  write_all(fd, header(static_cast<uint32_t>(text.size())) + text);
  ::close(fd);
}

}  // namespace jiv::fakes
