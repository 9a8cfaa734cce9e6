// Following a log that grows by 64 MiB, beside copying the same bytes over a
// Unix socket pair. The follow is served as the daemon serves it (the ack, the
// WebSocket upgrade, the poll and the reads) on its own io thread; the client
// reads every message and drops it. The growth is written just after a poll, so
// the next poll finds all of it; the clock starts at the first message that
// poll sends, so what is timed is the road the bytes take and not the wait for
// the poll's cadence. The baseline moves the bytes that came after that first
// message as the road must at the least: a thread reads them from a file grown
// beside the log (the follow reads what the file grew by and sends it, so a
// copy of freshly written bytes out of the page cache is part of any follow)
// in reads of the follow's size and writes each read to a Unix socket pair,
// whose other end a reader drains.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/testkit/bench_util.h"
#include "daemon/logs/logs_follow.h"
#include "protocol/wire/protocol.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace jiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kGrowth = 64u << 20;
constexpr size_t kChunk = 1u << 20;

bool append_all(int fd, const std::string& chunk, size_t total) {
  for (size_t done = 0; done < total; done += chunk.size())
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return false;
  return true;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads `total` bytes of the file `fd` from `offset` in reads of at most
// kChunk and writes each to one end of a socket pair, from a thread, while
// the caller drains the other end.
double socketpair_copy(int fd, uint64_t offset, size_t total) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::vector<char> buf(kChunk);
  auto t0 = Clock::now();
  std::thread writer([&] {
    std::vector<char> chunk(kChunk);
    for (size_t done = 0; done < total;) {
      ssize_t n = ::pread(fd, chunk.data(), std::min(kChunk, total - done), static_cast<off_t>(offset + done));
      if (n <= 0) break;
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        ssize_t w = ::write(pair[0], chunk.data() + off, static_cast<size_t>(n) - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      done += static_cast<size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);
  });
  size_t got = 0;
  while (got < total) {
    ssize_t r = ::read(pair[1], buf.data(), buf.size());
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  auto t1 = Clock::now();
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
  if (got != total) std::fputs("the baseline copy came up short\n", stderr);
  return micros(t1 - t0);
}

}  // namespace

int main() {
  const fs::path home_dir = fs::path(bench::scratch_dir()) / ("logs-bench-" + std::to_string(::getpid()));
  fs::create_directories(home_dir / ".jiv" / "agents");
  bench::point_home_at(home_dir.string());
  const auto home = paths::AgentsHome::from_env();
  const fs::path log = home_dir / "worker.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return 1;
  // The baseline's own log, grown as the followed one is and at the same
  // moment, so its bytes are as fresh in the page cache as the follow's are
  // when each is read (the follow's bytes, once sent, have been read once).
  const fs::path floor_log = home_dir / "floor.log";
  int floor_fd = ::open(floor_log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (floor_fd < 0) return 1;
  uint64_t floor_size = 0;
  auto seeded = state::update_registry(home.registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "worker";
    e.cwd = "/w";
    e.harness = "codex";
    e.harness_session_id = "00000001-aaaa-4aaa-8aaa-000000000000";
    e.status = state::AgentStatus::Live;
    e.log_path = log.string();
    r.agents.push_back(e);
  });
  if (!seeded) {
    std::fputs("could not seed the registry\n", stderr);
    return 1;
  }

  asio::io_context daemon_io;
  auto work = asio::make_work_guard(daemon_io);
  std::thread daemon_thread([&] { daemon_io.run(); });
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  protocol::Request req;
  req.id = 1;
  req.method = "agent.logs";
  req.params = json_text::Json{{"name", "worker"}};
  logs::handle_logs(daemon_io, pair[0], home, req, [] {});
  auto ack = protocol::read_response(pair[1], Clock::now() + std::chrono::seconds(10));
  if (!ack || !ack->result) {
    std::fputs("the follow was not acknowledged\n", stderr);
    return 1;
  }
  asio::io_context client_io;
  websocket::stream<asio::local::stream_protocol::socket> ws(client_io);
  beast::get_lowest_layer(ws).assign(asio::local::stream_protocol(), pair[1]);
  ws.handshake("localhost", "/logs");

  const std::string chunk(kChunk, 'x');
  beast::flat_buffer buf;
  auto next_size = [&]() -> size_t {
    buf.clear();
    ws.read(buf);
    return buf.size();
  };
  std::vector<double> follow, copy;
  for (int run = 0; run < 5; ++run) {
    // One byte, then its message: a poll has just run, and the next is a
    // poll period away, well after the growth below is written.
    if (!append_all(log_fd, std::string(1, '\n'), 1) || next_size() != 1) {
      std::fputs("the marker byte did not arrive alone\n", stderr);
      return 1;
    }
    const uint64_t floor_at = floor_size;
    floor_size += kGrowth;
    if (!append_all(log_fd, chunk, kGrowth) || !append_all(floor_fd, chunk, kGrowth)) return 1;
    size_t first = next_size();
    auto t0 = Clock::now();
    size_t got = first;
    while (got < kGrowth) got += next_size();
    follow.push_back(micros(Clock::now() - t0));
    if (got != kGrowth) std::fputs("the follow sent more than the growth\n", stderr);
    copy.push_back(socketpair_copy(floor_fd, floor_at + first, kGrowth - first));
  }
  bench::report("following a log growing 64 MiB vs reading the growth from the file and copying it over a socket pair (goal <= 1.5x)",
                bench::summarize(follow), bench::summarize(copy));
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  work.reset();
  daemon_io.stop();
  daemon_thread.join();
  ::close(log_fd);
  ::close(floor_fd);
  fs::remove_all(home_dir);
  return 0;
}
