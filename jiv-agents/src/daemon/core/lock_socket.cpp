#include "daemon/core/lock_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "home/paths/paths_daemon.h"
#include "os/file_id/file_id.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::daemon {

namespace fs = std::filesystem;

namespace {

DaemonError io(int e) { return DaemonError{DaemonError::Kind::io, std::strerror(e), {}}; }

bool fill_addr(const fs::path& p, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (p.native().size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.native().size() + 1);
  return true;
}

// A connect that gives up after `ms`: true when something answers on the socket.
bool probe_connect(const fs::path& p, int ms) {
  sockaddr_un addr;
  if (!fill_addr(p, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// What occupies the socket path when it is not a socket (nothing when it is one
// or the path is free): the words a refusal uses for it.
std::optional<std::string> not_a_socket(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  return "a special file";
}

}  // namespace

Bound::Bound(Bound&& o) noexcept : listen_fd_(o.listen_fd_), lock_fd_(o.lock_fd_) {
  o.listen_fd_ = -1;
  o.lock_fd_ = -1;
}

Bound& Bound::operator=(Bound&& o) noexcept {
  if (this != &o) {
    this->~Bound();
    listen_fd_ = o.listen_fd_;
    lock_fd_ = o.lock_fd_;
    o.listen_fd_ = -1;
    o.lock_fd_ = -1;
  }
  return *this;
}

Bound::~Bound() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  close_lock();
}

int Bound::release_listener() {
  int fd = listen_fd_;
  listen_fd_ = -1;
  return fd;
}

int Bound::release_lock() {
  int fd = lock_fd_;
  lock_fd_ = -1;
  return fd;
}

void Bound::close_lock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

Result<void, DaemonError> flock_self_test(const paths::AgentsHome& home) {
  fs::path probe = home.path() / ".flock-probe";
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(DaemonError{DaemonError::Kind::lock_unsupported, std::strerror(errno), probe.string()});
  int rc = ::flock(fd, LOCK_EX);
  int e = errno;
  if (rc == 0) ::flock(fd, LOCK_UN);
  std::error_code ec;
  fs::remove(probe, ec);
  ::close(fd);
  if (rc != 0) return Err(DaemonError{DaemonError::Kind::lock_unsupported, std::strerror(e), probe.string()});
  return {};
}

Result<Bound, DaemonError> bind_supervisor_socket(const paths::AgentsHome& home) {
  return bind_supervisor_socket(home, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Result<Bound, DaemonError> bind_supervisor_socket(const paths::AgentsHome& home,
                                                  const std::function<void(std::chrono::milliseconds)>& pause) {
  const fs::path lock_path = paths::supervisor_lock(home);
  const fs::path sock = home.supervisor_sock();
  // Named, since what stands in the lock file's place (a directory, say) is the fix;
  // a FIFO or a device there is refused at once instead of hanging the open.
  auto opened = safe_read::open_regular(lock_path, O_WRONLY | O_CREAT, 0666);
  if (!opened) return Err(DaemonError{DaemonError::Kind::io, opened.error().message(), {}});
  int lock_fd = *opened;
  Bound bound(-1, lock_fd);

  bool locked = false;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Err(io(errno));
    if (attempt < 6) pause(std::chrono::milliseconds(25 * attempt));
  }
  if (!locked) return Err(DaemonError{DaemonError::Kind::already_serving, sock.string(), {}});

  // The pid line: "pid start\n" (start time in microseconds; empty when unknown).
  auto start = process_proof::process_start_time(static_cast<uint32_t>(::getpid()));
  std::string line = std::to_string(::getpid()) + " " + (start ? std::to_string(*start) : std::string()) + "\n";
  if (::ftruncate(lock_fd, 0) != 0 ||
      ::pwrite(lock_fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    (void)::ftruncate(lock_fd, 0);
  }

  if (probe_connect(sock, 250)) return Err(DaemonError{DaemonError::Kind::already_serving, sock.string(), {}});
  std::error_code ec;
  fs::remove(sock, ec);

  sockaddr_un addr;
  if (!fill_addr(sock, addr)) return Err(io(ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(io(errno));
  bound.release_lock();
  Bound with_listener(fd, lock_fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    // With the lock held and nothing answering, a path still in use is not
    // another daemon: something the stale-socket removal could not clear is in
    // the way, and the start fails naming it rather than passing for a success.
    if (e == EADDRINUSE) {
      if (auto what = not_a_socket(sock))
        return Err(DaemonError{DaemonError::Kind::io,
                               "cannot bind " + sock.string() + ": " + *what +
                                   " is in the way; remove it or move it aside, then start the daemon again",
                               {}});
      return Err(DaemonError{DaemonError::Kind::already_serving, sock.string(), {}});
    }
    return Err(io(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) return Err(io(errno));
  if (auto e = paths::set_file_mode_0600(sock)) return Err(io(e.value()));
  if (!paths::is_dir_mode_0700(home.path()))
    return Err(DaemonError{DaemonError::Kind::socket_permission, home.path().string() + " is not mode 0700", {}});
  if (!paths::is_file_mode_0600(sock))
    return Err(DaemonError{DaemonError::Kind::socket_permission, sock.string() + " is not mode 0600", {}});
  return with_listener;
}

bool socket_inode_matches(const fs::path& p, uint64_t inode) {
  auto i = file_id::inode(p);
  return i && *i == inode;
}

}  // namespace jiv::daemon
