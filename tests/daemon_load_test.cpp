// A hostile local process against a running daemon: connections that sit idle
// or never read their answers, and frames built to cost memory. Each must leave
// ready clients served, the daemon's memory bounded, and the daemon up.
#include <poll.h>
#include <sys/resource.h>

#include "daemon/core/runtime.h"
#include "daemon_support.h"
#include "protocol/wire/protocol.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace std::chrono_literals;

std::string request(uint64_t id, const std::string& method, const std::string& params = "{}") {
  return framed(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
}

std::optional<protocol::Response> exchange(const std::string& bytes) {
  int fd = connect_raw();
  EXPECT_GE(fd, 0);
  if (fd < 0) return std::nullopt;
  send_all(fd, bytes);
  auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 20s);
  ::close(fd);
  if (!r) return std::nullopt;
  return *r;
}

// True when the daemon has closed its end of the connection.
bool closed_by_daemon(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The sanitizers reserve terabytes of shadow address space, keep freed memory
// in a quarantine and abort on a failed allocation instead of throwing.
bool under_sanitizer(pid_t pid) { return status_kib(pid, "VmSize") > (1L << 30); }

class DaemonLoad : public ::testing::Test {
 protected:
  void SetUp() override { pid_ = start_daemon(); }
  void TearDown() override {
    auto r = exchange(request(1, "agent.status"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->result) << (r->error ? r->error->message() : "");
  }
  DaemonReaper reaper_;
  pid_t pid_ = -1;
};

TEST_F(DaemonLoad, IdleConnectionsDoNotKeepReadyClientsWaiting) {
  // More idle connections than may wait at once: some send nothing, some part
  // of a header, some a header and part of a body.
  const size_t idle_count = daemon::kMaxConnections + 100;
  std::vector<int> idle;
  for (size_t i = 0; i < idle_count; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0) << i;
    if (i % 3 == 1) send_all(fd, std::string("\x10\x00", 2));
    if (i % 3 == 2) send_all(fd, framed(std::string(64, ' ')).substr(0, 20));
    idle.push_back(fd);
  }
  // A client whose frame is ready is answered, by the quick path and by the
  // blocking pool alike, while the idle ones are still within their read limit.
  auto status = exchange(request(11, "agent.status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->id, 11u);
  EXPECT_TRUE(status->result);
  auto pooled = exchange(request(12, "agent.rm", R"({"name":"nobody"})"));
  ASSERT_TRUE(pooled && pooled->error);
  EXPECT_EQ(pooled->id, 12u);
  EXPECT_EQ(pooled->error->message(), "agent nobody not found");
  // Only the oldest ones past the cap were closed to make room (one more for
  // each ready client whose bytes came a moment after its connection); the
  // newest waited the whole time and still wait.
  size_t closed = 0;
  for (int fd : idle) closed += closed_by_daemon(fd) ? 1 : 0;
  EXPECT_LE(closed, idle_count - daemon::kMaxConnections + 2);
  for (size_t i = idle_count - 50; i < idle_count; ++i) EXPECT_FALSE(closed_by_daemon(idle[i])) << i;
  // An idle connection that then sends the rest of its frame is answered.
  int late = idle.back();
  send_all(late, framed(std::string(64, ' ')).substr(20));
  auto r = protocol::read_response(late, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, protocol::ErrorCode::malformed_frame);
  for (int fd : idle) ::close(fd);
}

TEST_F(DaemonLoad, SlowLargeFramesHoldABoundedTotal) {
  // Twenty senders that each send 15 MiB of a 16 MiB frame and then stall:
  // between them they would hold 300 MiB of the daemon's memory.
  const std::string head = R"({"id":41,"method":"agent.status","params":")";
  std::string part = framed(head + std::string(protocol::kMaxFrame - head.size() - 2, 'x') + "\"}");
  part.resize(15u << 20);
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    send_all(fd, part);
    slow.push_back(fd);
  }
  // Sixteen frames' worth may wait at once: the oldest senders were closed to
  // stay within that, the newest still wait for the rest of their frames.
  EXPECT_TRUE(wait_for([&] { return closed_by_daemon(slow[0]) && closed_by_daemon(slow[2]); }, 20s));
  std::string seen;
  for (int fd : slow) seen += closed_by_daemon(fd) ? "x" : ".";
  for (size_t i = 10; i < slow.size(); ++i) EXPECT_FALSE(closed_by_daemon(slow[i])) << i << " " << seen;
  // A stalled sender that finishes its frame is answered.
  send_all(slow.back(),
           framed(head + std::string(protocol::kMaxFrame - head.size() - 2, 'x') + "\"}").substr(15u << 20));
  auto r = protocol::read_response(slow.back(), std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(r && r->result) << (r ? r->error->message() : r.error().message());
  EXPECT_EQ(r->id, 41u);
  for (int fd : slow) ::close(fd);
}

TEST_F(DaemonLoad, AnswersNobodyReadsDoNotHoldTheBlockingPool) {
  // Each of these clients asks for an answer (the refusal quotes the method)
  // twice the size of what a socket takes at once, so its write must wait for
  // a reader, and never reads it: twice as many as the daemon's blocking pool
  // has threads. They send at once, so the setup takes as little of the answers'
  // write limit as the machine allows.
  const size_t pool = std::max(8u, std::thread::hardware_concurrency());
  long socket_takes = 0;
  std::ifstream("/proc/sys/net/core/wmem_default") >> socket_takes;
  const std::string method(std::max<size_t>(256 << 10, 2 * static_cast<size_t>(socket_takes)), 'x');
  std::vector<int> silent(2 * pool + 2, -1);
  {
    std::vector<std::thread> senders;
    for (size_t i = 0; i < silent.size(); ++i)
      senders.emplace_back([&, i] {
        silent[i] = connect_raw();
        if (silent[i] >= 0) send_all(silent[i], request(100 + i, method));
      });
    for (auto& t : senders) t.join();
  }
  for (int fd : silent) ASSERT_GE(fd, 0);
  // A request that the blocking pool answers is answered meanwhile.
  auto pooled = exchange(request(13, "agent.stop", R"({"name":"nobody"})"));
  ASSERT_TRUE(pooled && pooled->error);
  EXPECT_EQ(pooled->id, 13u);
  EXPECT_EQ(pooled->error->code, protocol::ErrorCode::invalid_params);
  // Had the unread answers held the pool's threads, that answer would have
  // waited for all but the last pool's worth of them to give up at the write
  // limit; more than a pool's worth are still waiting for their readers
  // instead, and an answer is whole when it is read.
  std::vector<size_t> waiting;
  for (size_t i = 0; i < silent.size(); ++i)
    if (!closed_by_daemon(silent[i])) waiting.push_back(i);
  EXPECT_GT(waiting.size(), pool);
  ASSERT_FALSE(waiting.empty());
  auto r = protocol::read_response(silent[waiting.back()], std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(r && r->error) << (r ? "" : r.error().message());
  EXPECT_EQ(r->id, 100 + waiting.back());
  EXPECT_EQ(r->error->message(), "unknown namespace for method `" + method + "`");
  for (int fd : silent) ::close(fd);
}

TEST_F(DaemonLoad, LargeFramesCostABoundedPeakAndGiveTheirMemoryBack) {
  const std::string head = R"({"id":21,"method":"agent.status","params":)";
  // A valid request whose parameters are one 16 MiB text, and 16 MiB of empty
  // objects, which would take some forty times the frame once built.
  const std::string text = head + "\"" + std::string(protocol::kMaxFrame - head.size() - 3, 'x') + "\"}";
  std::string dense = head + "[";
  while (dense.size() + 5 <= protocol::kMaxFrame) dense += "{},";
  dense.back() = ']';
  dense += "}";
  ASSERT_EQ(text.size(), protocol::kMaxFrame);
  ASSERT_LE(dense.size(), protocol::kMaxFrame);
  const bool sanitized = under_sanitizer(pid_);
  const long before = status_kib(pid_, "VmRSS");
  // A hundred frames; ten under the sanitizers, which take seconds over each.
  const int frames = sanitized ? 10 : 100;
  for (int i = 0; i < frames; ++i) {
    bool is_dense = i % 2 == 1;
    long peak_before = status_kib(pid_, "VmHWM");
    auto r = exchange(framed(is_dense ? dense : text));
    ASSERT_TRUE(r) << i;
    if (is_dense) {
      ASSERT_TRUE(r->error) << i;
      EXPECT_EQ(r->error->message().rfind("malformed json frame: document too large", 0), 0u) << r->error->message();
    } else {
      ASSERT_TRUE(r->result) << i << ": " << (r->error ? r->error->message() : "");
      EXPECT_EQ(r->id, 21u);
    }
    // One frame's peak is a small multiple of the frame, not tens of them.
    if (!sanitized && i < 2) {
      EXPECT_LT(status_kib(pid_, "VmHWM") - peak_before, 12 * 16 * 1024) << i;
    }
  }
  // The sanitizer's quarantine keeps up to 256 MiB of freed memory on purpose.
  const long allowed = 3 * before + (sanitized ? 320 * 1024 : 32 * 1024);
  EXPECT_TRUE(wait_for([&] { return status_kib(pid_, "VmRSS") <= allowed; }, 20s))
      << "resident " << status_kib(pid_, "VmRSS") << " KiB after the frames, " << before << " KiB before";
}

TEST_F(DaemonLoad, RunningOutOfMemoryIsTheRequestsInternalAnswer) {
  if (under_sanitizer(pid_)) GTEST_SKIP() << "the sanitizer aborts on a failed allocation by design";
  const std::string head = R"({"id":31,"method":"agent.status","params":)";
  const std::string text = head + "\"" + std::string(protocol::kMaxFrame - head.size() - 3, 'x') + "\"}";
  rlimit old{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_DATA, nullptr, &old), 0) << std::strerror(errno);
  // The daemon's writable memory may grow by less than the read buffer needs,
  // then by more than that but less than decoding the frame needs.
  for (long headroom_mib : {1L, 30L}) {
    long data_kib = status_kib(pid_, "VmData");
    rlimit tight{static_cast<rlim_t>(data_kib + headroom_mib * 1024) * 1024, old.rlim_max};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_DATA, &tight, nullptr), 0) << std::strerror(errno);
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // The daemon may answer and close before the whole frame is sent.
    std::string bytes = framed(text);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 20s);
    ::close(fd);
    ASSERT_EQ(::prlimit(pid_, RLIMIT_DATA, &old, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(r) << headroom_mib << ": " << r.error().message();
    ASSERT_TRUE(r->error) << headroom_mib;
    EXPECT_EQ(r->id, 0u) << headroom_mib;
    EXPECT_EQ(r->error->code, protocol::ErrorCode::internal) << headroom_mib;
    EXPECT_EQ(r->error->message(), "out of memory while serving the request") << headroom_mib;
    EXPECT_TRUE(alive(pid_));
    // With the limit lifted the same frame is served.
    auto again = exchange(framed(text));
    ASSERT_TRUE(again && again->result) << headroom_mib;
    EXPECT_EQ(again->id, 31u);
  }
}

}  // namespace
}  // namespace jiv::testing
