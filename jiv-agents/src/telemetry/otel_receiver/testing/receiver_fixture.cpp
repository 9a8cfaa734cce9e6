/*
 * Runs a receiver inside the test process and talks to it over raw loopback sockets. Served starts
 * the receiver's coroutine on its Runtime and learns the port from the record file under the home
 * directory; tests then pass that port to the client helpers. A shared atomic flag tells the
 * waiting test thread that the coroutine has ended.
 */
#include "telemetry/otel_receiver/testing/receiver_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "base/testkit/test_env.h"
#include "telemetry/otel_ingest/otel_ingest.h"

namespace jiv::otel_ingest::receiver::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Runtime::Runtime() {
  // Without the work guard, run() would return at once on an idle loop and both threads would exit
  // before a task is started.
  guard_.emplace(asio::make_work_guard(io_));
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  // The threads must be joined before the vector is destroyed, since destroying a joinable
  // std::thread terminates the process.
  for (auto& t : threads_) t.join();
  pool_.join();
}

Executors Runtime::executors() { return Executors{io_.get_executor(), pool_.get_executor()}; }

void Runtime::start(asio::awaitable<void> task) {
  // Cleared before the spawn, because a short task may end on a loop thread before co_spawn
  // returns. The one flag can follow only one task at a time.
  ended_->store(false);
  asio::co_spawn(io_, std::move(task), [ended = ended_](std::exception_ptr) { ended->store(true); });
}

void Runtime::run_to_end(asio::awaitable<void> task) {
  start(std::move(task));
  jiv::testing::eventually([this] { return ended(); });
}

std::optional<std::uint16_t> published_port(const fs::path& home) {
  auto p = recorded_port(home / "otel" / "port");
  // A record of 0, which Served writes before starting, counts as not yet published.
  if (!p || !*p || **p == 0) return std::nullopt;
  return **p;
}

Served::Served(const fs::path& home) : home_(home) {
  fs::create_directories(home / "otel");
  fs::remove(home / "otel" / "port");
  jiv::testing::write_file(home / "otel" / "port", "0");
  rt_.start(run(home, stop_, rt_.executors()));
  // Also stops waiting if the receiver ends before publishing; port_ then stays 0.
  jiv::testing::eventually([&] { return published_port(home).has_value() || rt_.ended(); });
  port_ = published_port(home).value_or(0);
}

Served::~Served() {
  stop_->store(true);
  // The task must finish here, while the loop still runs: destroying rt_ stops the loop and would
  // abandon it midway.
  jiv::testing::eventually([this] { return rt_.ended(); });
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string round_trip(std::uint16_t port, std::string_view bytes, bool end_sending) {
  int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  send_all(fd, bytes);
  // Half-closes: the peer sees end of input while its answer can still be read.
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

std::string post_request(std::string_view body, std::string_view target) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace jiv::otel_ingest::receiver::testing
