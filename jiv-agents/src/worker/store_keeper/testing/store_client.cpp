/*
 * Gives tests a blocking client for the store frame and a way to run a keeper as a child process.
 * spawn_keeper starts the program without waiting for its socket, and connect makes up for that by
 * retrying. Frames go out through encode and write_all, the same code the socket side provides,
 * while read decodes them on its own. A StoreClient owns its descriptor and closes it when
 * destroyed.
 */
#include "worker/store_keeper/testing/store_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "worker/store_keeper/store_socket.h"

namespace jiv::store_keeper::testing {

std::optional<StoreClient> StoreClient::connect(const std::filesystem::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the ending null, which the zeroed address already holds.
  if (sock.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
  for (int i = 0; i < 500; ++i) {
    // Each try uses a fresh socket, because the state of one whose connect failed is unspecified.
    // 500 tries with 10 ms between them make the 5 seconds.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return StoreClient(fd);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

StoreClient::~StoreClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool StoreClient::send_raw(std::string_view bytes) { return write_all(fd_, bytes); }

bool StoreClient::send(std::uint8_t tag, std::string_view body) { return send_raw(encode(tag, body)); }

std::optional<Frame> StoreClient::read() {
  // recv may return less than asked, so this loops until the count is reached. An end or error
  // midway makes the whole frame fail.
  auto exact = [&](char* out, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  char header[5];
  if (!exact(header, 5)) return std::nullopt;
  std::uint32_t len = 0;
  // Going through unsigned char stops a byte of 0x80 or more from being sign extended into the
  // higher bytes of the length.
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
  Frame f;
  f.tag = static_cast<std::uint8_t>(header[0]);
  f.body.resize(len);
  if (!exact(f.body.data(), len)) return std::nullopt;
  return f;
}

std::optional<Frame> StoreClient::call(std::uint8_t tag, std::string_view body) {
  if (!send(tag, body)) return std::nullopt;
  return read();
}

bool StoreClient::readable(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Blocks until data, the end or an error arrives. A byte that does arrive is consumed, so the
// stream is no longer aligned to a frame after a false result.
bool StoreClient::closed_by_peer() {
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0;
  }
}

pid_t spawn_keeper(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::filesystem::path& err) {
  std::vector<std::string> argv = {program.string(), "--store-keeper"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps the pointer and makes no copy. The strings live in the caller's vector, copied
    // by fork, and stay valid until execv.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    cargs.push_back(nullptr);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  return pid;
}

void stop_keeper(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

json_text::Json request(const std::filesystem::path& sock, const json_text::Json& req) {
  auto c = StoreClient::connect(sock);
  if (!c) return json_text::Json();
  auto f = c->call(kRequest, req.dump());
  return f ? json_text::Json::parse(f->body, nullptr, false) : json_text::Json();
}

}  // namespace jiv::store_keeper::testing
