#include "daemon/probes/host_probes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "daemon/context/context.h"
#include "daemon/context/registry_access.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths_daemon.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "protocol/wire/protocol.h"
#include "resume/pane_stop/mux_pane.h"

namespace jiv::daemon {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr auto kAnswerLimit = std::chrono::seconds(30);
constexpr auto kDownLimit = std::chrono::seconds(5);
constexpr auto kAfterTerm = std::chrono::seconds(5);
constexpr auto kAfterKill = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(50);

// A connected descriptor, or the errno of the failed connect.
struct Connected {
  int fd = -1;
  int error = 0;
};

Connected connect_unix(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = sock.string();
  if (p.size() >= sizeof(addr.sun_path)) return {-1, ENAMETOOLONG};
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  // Non-blocking, so a listener with a full backlog answers EAGAIN instead of
  // holding the caller; a Unix connect never answers EINPROGRESS.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, errno};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, e};
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, 0};
}

// Writes all bytes before the deadline; false on any failure.
bool write_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

bool is_safe_harness_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '-') return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_codex_thread_entry(const state::RegistryEntry& row) {
  return effective_harness(row) == "codex" && row.host_mode == std::optional<std::string>("interactive") &&
         row.short_id.empty() && !row.mux;
}

std::optional<std::string> keeper_thread_sock(const state::RegistryEntry& row) {
  if (row.messaging_socket_path && row.messaging_socket_path->find("mux/threads/") != std::string::npos)
    return row.messaging_socket_path;
  return std::nullopt;
}

PaneProbe run_mux_pane_probe(const std::string& session, uint64_t pane_id) {
  bounded_cmd::Command cmd(scrape::jiv_bin(),
                           {"mux", "pane", "read", "--server", session, "--lines", "1", std::to_string(pane_id)});
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), 15);
  if (!out) return PaneProbe::unknown;
  if (out->success()) return PaneProbe::present;
  // Killed at the bound: no verdict, whatever it printed.
  if (!out->exit_code()) return PaneProbe::unknown;
  return pane_stop::mux_pane_is_absent(out->err + out->out) ? PaneProbe::absent : PaneProbe::unknown;
}

KeeperProbe probe_keeper_socket(const fs::path& sock, std::chrono::milliseconds read_limit) {
  auto c = connect_unix(sock);
  if (c.fd < 0) return {};
  KeeperProbe out{KeeperProbe::Kind::silent, {}};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_limit.count() % 1000) * 1000);
  (void)::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string hello = pane_keeper::encode(pane_keeper::kHello);
  if (::send(c.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ::close(c.fd);
    return out;
  }
  std::string buf;
  buf.reserve(4096);
  char chunk[8192];
  for (;;) {
    // Decode every complete frame at the front of the buffer; a keeper that
    // announces more than any frame may carry, or sends what is no keeper
    // frame, has given no answer.
    for (;;) {
      if (auto len = pane_keeper::body_length(buf); len && *len > protocol::kMaxFrame) {
        ::close(c.fd);
        return out;
      }
      auto d = pane_keeper::decode(buf);
      if (d.kind == pane_keeper::Decode::need_more) break;
      if (d.kind == pane_keeper::Decode::error) {
        ::close(c.fd);
        return out;
      }
      if (d.value.tag == pane_keeper::kInfo) {
        auto v = json_text::parse(d.value.bytes);
        ::close(c.fd);
        if (v) out = {KeeperProbe::Kind::answer, std::move(*v)};
        return out;
      }
      buf.erase(0, static_cast<size_t>(d.consumed));
    }
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(c.fd);
  return out;
}

bool socket_down_now(const fs::path& sock) {
  auto c = connect_unix(sock);
  if (c.fd >= 0) {
    ::close(c.fd);
    return false;
  }
  return c.error == ENOENT || c.error == ECONNREFUSED;
}

bool worker_down_within(const fs::path& sock, std::chrono::milliseconds limit) {
  return worker_down_within(sock, limit, sleep_for);
}

bool worker_down_within(const fs::path& sock, std::chrono::milliseconds limit,
                        const std::function<void(std::chrono::milliseconds)>& pause) {
  auto start = Clock::now();
  for (;;) {
    if (socket_down_now(sock)) return true;
    if (Clock::now() - start >= limit) return false;
    pause(kPoll);
  }
}

bool stop_keeper_confirmed(const fs::path& sock) {
  auto c = connect_unix(sock);
  if (c.fd >= 0) {
    (void)write_until(c.fd, pane_keeper::encode(pane_keeper::kEndChild), Clock::now() + kWriteLimit);
    ::close(c.fd);
  }
  if (!worker_down_within(sock, kDownLimit)) return false;
  remove_quietly(sock);
  return true;
}

bool stop_worker_confirmed_for_home(const paths::AgentsHome& home, const state::RegistryEntry& row) {
  if (auto keeper = keeper_thread_sock(row)) return stop_keeper_confirmed(*keeper);
  // The short id names a directory in the home; one that is not a single safe
  // component reaches no worker, so there is nothing that could be seen down.
  auto sock = paths::worker_sock(home, row.short_id);
  if (!sock) return false;
  auto c = connect_unix(*sock);
  if (c.fd >= 0) {
    protocol::Request req;
    req.id = 1;
    req.method = "stream.shutdown";
    req.params = json_text::Json::object();
    if (protocol::write_request(c.fd, req, Clock::now() + kWriteLimit))
      (void)protocol::read_response(c.fd, Clock::now() + kAnswerLimit);
    ::close(c.fd);
  }
  if (!worker_down_within(*sock, kDownLimit)) {
    // Signals only to the row's own process, pinned and proven by its recorded start time.
    if (!row.pid || !row.pid_start_time) return false;
    if (process_proof::signal_proven(*row.pid, *row.pid_start_time, SIGTERM) != process_proof::SignalOutcome::sent)
      return false;
    if (!worker_down_within(*sock, kAfterTerm)) {
      if (process_proof::signal_proven(*row.pid, *row.pid_start_time, SIGKILL) != process_proof::SignalOutcome::sent)
        return false;
      if (!worker_down_within(*sock, kAfterKill)) return false;
    }
  }
  remove_quietly(*sock);
  return true;
}

bool stop_worker_confirmed(const Ctx& ctx, const state::RegistryEntry& row) {
  return stop_worker_confirmed_for_home(ctx.home, row);
}

std::optional<std::pair<std::string, bool>> stop_session_for_home(const paths::AgentsHome& home,
                                                                  std::string_view session_id) {
  auto reg = load_registry_asserted(home.registry_json());
  if (!reg) return std::nullopt;
  const state::RegistryEntry* found = nullptr;
  int matches = 0;
  for (const auto& row : reg->agents) {
    if (row.harness_session_id == std::optional<std::string>(session_id) ||
        row.session_id == std::optional<std::string>(session_id)) {
      found = &row;
      ++matches;
    }
  }
  // An id two rows answer to stops nobody.
  if (matches != 1) return std::nullopt;
  state::RegistryEntry row = *found;
  return std::make_pair(row.name, stop_worker_confirmed_for_home(home, row));
}

}  // namespace jiv::daemon
