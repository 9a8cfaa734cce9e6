#include "mux/session/claim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "mux/wire/messages.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<sockaddr_un, IoError> address_of(const fs::path& socket) {
  const std::string& p = socket.native();
  if (p.find('\0') != std::string::npos) return Err(io_error(EINVAL, "socket path contains NUL"));
  if (p.size() > kMaxSocketPath) return Err(io_error(EINVAL, "socket path too long"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Alive in the sense of every holder check: a process with that pid exists and is
// not a zombie.
bool holder_present(int32_t pid) { return pid >= 2 && !process_proof::pid_confirmed_dead(static_cast<uint32_t>(pid)); }

std::optional<std::string> read_text(const fs::path& p, int& err) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || out.size() > 4096) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The recorded holder is still the process that wrote the record: none when that
// cannot be told (which refuses the takeover), else true or false.
Result<bool, IoError> same_holder(const PidRecord& rec, const fs::path& file) {
  const auto pid = static_cast<uint32_t>(rec.pid);
  auto refuse = [&] {
    return io_error(EPERM, "cannot verify holder pid " + std::to_string(rec.pid) + " from " + file.string());
  };
  // A bare pid proves nothing: the number may already belong to someone else.
  if (!rec.start) return Err(refuse());
  auto live = process_proof::process_start_time(pid);
  if (!live) {
    if (!holder_present(rec.pid)) return false;
    return Err(refuse());
  }
  return process_proof::same_start_time(*rec.start, *live);
}

bool gone_within(int32_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (!holder_present(pid)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Sends `sig` to the proven holder; true when sent, false when the holder turned
// out to be gone or another process.
Result<bool, IoError> signal_holder(const PidRecord& rec, const fs::path& file, int sig) {
  using process_proof::SignalOutcome;
  switch (process_proof::signal_proven(static_cast<uint32_t>(rec.pid), *rec.start, sig)) {
    case SignalOutcome::sent:
      return true;
    case SignalOutcome::not_ours:
      return false;
    case SignalOutcome::own_lineage:
      return Err(io_error(EPERM, "cannot signal holder pid " + std::to_string(rec.pid) + " from " + file.string()));
    case SignalOutcome::failed:
      break;
  }
  const int err = errno;
  if (err == ESRCH) return false;
  return Err(io_error(err, std::strerror(err)));
}

int bind_listener(const sockaddr_un& addr, int& err) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // Created 0600 whatever the caller's umask: only the user may connect.
  const mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  err = errno;
  ::umask(old);
  if (rc == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
  if (rc == 0) err = errno;
  ::close(fd);
  return -1;
}

std::atomic<uint64_t> marker_seq{0};

}  // namespace

Result<int, IoError> connect_unix_timeout(const fs::path& socket, std::chrono::milliseconds limit) {
  auto addr = address_of(socket);
  if (!addr) return Err(addr.error());
  // Made non-blocking so the connect can be bounded; a fresh socket has no other
  // status flag, so clearing them all hands the caller a blocking descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err(io_error(errno, std::strerror(errno)));
  auto fail = [&](int err, std::string text) -> Result<int, IoError> {
    ::close(fd);
    return Err(io_error(err, std::move(text)));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    ::fcntl(fd, F_SETFL, 0);
    return fd;
  }
  const int err = errno;
  if (err == EAGAIN) return fail(ETIMEDOUT, "connect timed out (accept backlog full)");
  if (err != EINPROGRESS && err != EINTR) return fail(err, std::strerror(err));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(errno, std::strerror(errno));
    if (rc == 0) return fail(ETIMEDOUT, "connect timed out");
    int so = 0;
    socklen_t len = sizeof so;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
    if (so != 0) return fail(so, std::strerror(so));
    ::fcntl(fd, F_SETFL, 0);
    return fd;
  }
}

ProbeStatus probe_status(const fs::path& socket) {
  bool all_gone = true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    auto fd = connect_unix_timeout(socket, 1s);
    if (!fd) {
      const int err = fd.error().code.value();
      if (err != ENOENT && err != ECONNREFUSED) all_gone = false;
      continue;
    }
    all_gone = false;
    timeval tv{1, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool live = false;
    if (proto::write_msg_sync(*fd, proto::ClientMsg{proto::ClientVariant::Query, {}})) {
      auto reply = proto::read_message_sync<proto::ServerMsg>(*fd);
      live = reply && reply->variant == proto::ServerVariant::Info;
    }
    ::close(*fd);
    if (live) return ProbeStatus::live;
  }
  return all_gone ? ProbeStatus::gone : ProbeStatus::unresponsive;
}

Result<void, IoError> reclaim_unresponsive_holder(const fs::path& socket) {
  const fs::path file = side_file(socket, "pid");
  int err = 0;
  auto text = read_text(file, err);
  if (!text) {
    if (err == ENOENT) return {};
    return Err(
        io_error(err, "cannot take over unresponsive socket: read " + file.string() + ": " + std::strerror(err)));
  }
  auto rec = parse_pid_sidecar(*text);
  if (!rec) return Err(io_error(EINVAL, "cannot take over unresponsive socket: invalid " + file.string()));
  if (rec->pid < 2 || rec->pid == ::getpid())
    return Err(io_error(EPERM, "cannot signal holder pid " + std::to_string(rec->pid) + " from " + file.string()));
  if (!holder_present(rec->pid)) return {};
  auto same = same_holder(*rec, file);
  if (!same) return Err(same.error());
  if (!*same) return {};
  auto sent = signal_holder(*rec, file, SIGTERM);
  if (!sent) return Err(sent.error());
  if (!*sent || gone_within(rec->pid, 3s)) return {};
  same = same_holder(*rec, file);
  if (!same) return Err(same.error());
  if (!*same) return {};
  sent = signal_holder(*rec, file, SIGKILL);
  if (!sent) return Err(sent.error());
  if (!*sent || gone_within(rec->pid, 1s)) return {};
  same = same_holder(*rec, file);
  if (!same) return Err(same.error());
  if (!*same) return {};
  return Err(io_error(ETIMEDOUT, "holder pid " + std::to_string(rec->pid) + " survived takeover signals"));
}

Result<Claim, IoError> claim_startup(const fs::path& socket) {
  const fs::path marker = side_file(socket, "start");
  const auto deadline = Clock::now() + 10s;
  const std::string identity = own_identity_text();
  for (;;) {
    const auto now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const fs::path tmp = marker.parent_path() /
                         ("." + marker.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(now_ns < 0 ? 0 : now_ns) + "." + std::to_string(marker_seq.fetch_add(1)));
    // The user's alone, like every file beside the socket, whatever the umask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err(io_error(errno, std::strerror(errno)));
    const bool wrote =
        ::fchmod(fd, 0600) == 0 && ::write(fd, identity.data(), identity.size()) == static_cast<ssize_t>(identity.size()) && ::fsync(fd) == 0;
    int werr = errno;
    ::close(fd);
    int link_err = 0;
    if (wrote && ::link(tmp.c_str(), marker.c_str()) != 0) link_err = errno;
    ::unlink(tmp.c_str());
    if (!wrote) return Err(io_error(werr, std::strerror(werr)));
    if (link_err == 0) return Claim::claimed;
    if (link_err != EEXIST) return Err(io_error(link_err, std::strerror(link_err)));

    int rerr = 0;
    auto text = read_text(marker, rerr);
    if (!text) {
      if (rerr == ENOENT) continue;
      return Err(io_error(rerr, "cannot read mux startup marker " + marker.string() + ": " + std::strerror(rerr)));
    }
    auto rec = parse_pid_sidecar(*text);
    bool stale = false;
    if (!rec) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(socket, ec)) && probe_status(socket) != ProbeStatus::gone)
        return Err(io_error(EINVAL, "invalid mux startup marker " + marker.string()));
      stale = true;
    } else if (!holder_present(rec->pid)) {
      stale = true;
    } else if (rec->start) {
      auto live = process_proof::process_start_time(static_cast<uint32_t>(rec->pid));
      stale = live && !process_proof::same_start_time(*rec->start, *live);
    }
    if (stale) {
      if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Err(io_error(errno, std::strerror(errno)));
      continue;
    }
    if (probe_status(socket) == ProbeStatus::live) return Claim::already_running;
    if (Clock::now() >= deadline) return Err(io_error(EWOULDBLOCK, "mux startup in progress at " + socket.string()));
    std::this_thread::sleep_for(50ms);
  }
}

Result<std::optional<int>, IoError> bind_or_probe(const fs::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return Err(addr.error());
  auto claim = claim_startup(socket);
  if (!claim) return Err(claim.error());
  if (*claim == Claim::already_running) return std::optional<int>{};
  auto give_up = [&](int err) -> Result<std::optional<int>, IoError> {
    remove_startup_guard(socket);
    return Err(io_error(err, std::strerror(err)));
  };
  int err = 0;
  int fd = bind_listener(*addr, err);
  if (fd >= 0) return std::optional<int>{fd};
  if (err != EADDRINUSE && err != EEXIST) return give_up(err);
  const ProbeStatus status = probe_status(socket);
  if (status == ProbeStatus::live) {
    remove_startup_guard(socket);
    return std::optional<int>{};
  }
  // Nothing listens: there is no holder to signal, only its files to clear.
  if (status == ProbeStatus::unresponsive) {
    auto reclaimed = reclaim_unresponsive_holder(socket);
    if (!reclaimed) return Err(reclaimed.error());
  }
  auto removed = remove_session_files(socket);
  if (!removed) return Err(removed.error());
  fd = bind_listener(*addr, err);
  if (fd >= 0) return std::optional<int>{fd};
  if (err == EADDRINUSE || err == EEXIST) {
    remove_startup_guard(socket);
    return std::optional<int>{};
  }
  return give_up(err);
}

}  // namespace jiv::mux_session
