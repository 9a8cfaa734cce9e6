/*
 * Plays a worker on a Unix socket, with one thread accepting and one more thread per connection. A
 * conversation reads a four-byte length and a JSON body, logs the request, asks the script for an
 * answer and writes it back in the same framing. The log, the open descriptors and the
 * conversation threads are guarded by mu_ while the accepting thread runs. Descriptors stay open
 * until destruction, even when their conversation has ended.
 */
#include "fakes/stream_worker.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace jiv::fakes {

namespace {

// Loops because a stream read may return fewer bytes than asked; end of stream before n bytes
// counts as failure, while n of 0 succeeds without reading.
bool read_all(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (put <= 0) return false;
    off += static_cast<size_t>(put);
  }
  return true;
}

// Lowest byte first: 300 is 0x12c, so the bytes are 2c 01 00 00.
std::string header(uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

}  // namespace

StreamWorker::StreamWorker(std::filesystem::path socket, Script script)
    : socket_(std::move(socket)), script_(std::move(script)) {
  std::filesystem::create_directories(socket_.parent_path());
  std::filesystem::remove(socket_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    // With -1 and no thread started, the destructor skips the join and the second close.
    listener_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

StreamWorker::~StreamWorker() {
  // The accepting thread ends first, so open_ and talks_ can no longer grow. Shutdown then wakes
  // conversations blocked in a read, and the descriptors are closed after the joins, when no
  // thread uses them.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : talks_) t.join();
  for (int fd : open_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
  std::filesystem::remove(socket_);
}

std::vector<StreamWorker::Json> StreamWorker::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<StreamWorker::Json> StreamWorker::requests(const std::string& method) const {
  std::vector<Json> out;
  for (auto& r : requests())
    if (r.is_object() && r.value("method", "") == method) out.push_back(r);
  return out;
}

StreamWorker::Json StreamWorker::result(const Json& id, Json result) {
  return Json{{"id", id}, {"result", std::move(result)}};
}

StreamWorker::Json StreamWorker::error(const Json& id, const std::string& message) {
  return Json{{"id", id}, {"error", {{"code", "internal"}, {"message", message}}}};
}

StreamWorker::Script StreamWorker::replying(std::string reply) {
  return [reply](const std::string& method, const Json& params, const Json& id) -> std::optional<Json> {
    if (method != "stream.read_frames") return result(id, Json::object());
    // The largest cursor asks for the current position: it gets 7 and no frames. Another cursor
    // gets the three frames and 10, which is 7 plus 3.
    const bool probe = params.is_object() && params.value("cursor", uint64_t{0}) == UINT64_MAX;
    if (probe) return result(id, {{"next", 7}, {"child_alive", true}, {"frames", Json::array()}});
    Json frames = Json::array({{{"kind", "user_echo"}},
                               {{"kind", "assistant"}, {"text", reply}},
                               {{"kind", "result"}, {"is_error", false}, {"result", reply}}});
    return result(id, {{"next", 10}, {"child_alive", true}, {"frames", frames}});
  };
}

void StreamWorker::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    talks_.emplace_back([this, fd] { converse(fd); });
  }
}

void StreamWorker::converse(int fd) {
  for (;;) {
    char head[4];
    if (!read_all(fd, head, 4)) return;
    uint32_t n = 0;
    // Without the unsigned char step, a byte of 0x80 or more could be sign-extended and set the
    // higher bits of the length.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    std::string body(n, '\0');
    if (!read_all(fd, body.data(), n)) return;
    // Parsing without exceptions yields a discarded value for bad JSON; it is still logged, then
    // ends the conversation as a non-object.
    Json request = Json::parse(body, nullptr, false);
    {
      std::lock_guard lock(mu_);
      log_.push_back(request);
    }
    if (!request.is_object()) return;
    const Json id = request.contains("id") ? request["id"] : Json(nullptr);
    const Json params = request.contains("params") ? request["params"] : Json(nullptr);
    // Runs without mu_ held, and several connections may call the same script at once.
    auto reply = script_(request.value("method", ""), params, id);
    if (!reply) {
      // Silent from here on: hold the connection until the stand-in ends.
      char sink[256];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      return;
    }
    const std::string text = reply->dump();
    if (!write_all(fd, header(static_cast<uint32_t>(text.size())) + text)) return;
  }
}

}  // namespace jiv::fakes
