/*
 * Turns a graph path into a socket path, claims that socket through a lock file, and frames and
 * sends bytes over it. store_socket_for picks the path, and prepare_socket_dir makes its directory
 * and checks the shared fallback one. take_seat then locks the ".lock" file beside the socket and
 * hands the descriptor to a Seat, whose lifetime is the lock's lifetime. socket_identity and
 * seat_still_ours compare device and inode, so a path that was replaced under the same name is
 * noticed. No state is shared between the functions except the file system.
 */
#include "worker/store_keeper/store_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "os/private_mode/private_mode.h"

namespace jiv::store_keeper {

namespace fs = std::filesystem;
using graph_keeper::SocketIdentity;

namespace {

// The graph path made absolute the way the hashed name needs it: canonical
// when it exists, else its canonical parent joined with its name.
fs::path hash_source(const fs::path& graph) {
  std::error_code ec;
  fs::path c = fs::canonical(graph, ec);
  if (!ec) return c;
  fs::path abs = graph;
  if (graph.is_relative()) {
    fs::path cwd = fs::current_path(ec);
    if (!ec) abs = cwd / graph;
  }
  // A store that does not exist yet still needs the name it will have later. With /y linking to
  // /x, a missing /y/graph.json gives /x/graph.json, which is also what canonical() returns once a
  // regular file is created there.
  fs::path parent = abs.parent_path();
  if (abs.has_filename() && !parent.empty()) {
    fs::path cp = fs::canonical(parent, ec);
    if (!ec) return cp / abs.filename();
  }
  return abs;
}

}  // namespace

Seat& Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    // The seat held so far is given up first, and the source is set to -1 so that one descriptor
    // is never closed twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Seat::~Seat() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path fallback_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return tmp / ("jiv-store-" + std::to_string(::getuid()));
}

fs::path store_socket_for(const fs::path& graph) {
  // A path ending in "." or ".." has no usable file name, so it gets the fixed name, as an empty
  // path does.
  std::string last = graph.has_filename() && graph.filename() != ".." && graph.filename() != "."
                         ? text::utf8_lossy(graph.filename().string())
                         : std::string();
  std::string name = last.empty() ? "graph.store.sock" : last + ".store.sock";
  fs::path dir = graph.parent_path();
  if (dir.empty()) dir = ".";
  fs::path candidate = dir / name;
  if (candidate.string().size() <= kSocketPathMax) return candidate;
  // The first 16 hex digits stand for 8 bytes of the digest. Hashing the resolved path lets
  // relative, absolute and linked spellings of one store meet at the same socket.
  std::string digest = digest::hex(digest::sha256(text::utf8_lossy(hash_source(graph).string())));
  return fallback_dir() / (digest.substr(0, 16) + ".sock");
}

fs::path seat_lock_path(const fs::path& sock) {
  fs::path p = sock;
  p += ".lock";
  return p;
}

std::optional<std::string> prepare_socket_dir(const fs::path& sock) {
  fs::path dir = sock.parent_path();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return fmt::format("cannot create {}: {}", dir.string(), ec.message());
  if (dir != fallback_dir()) return std::nullopt;
  // The fallback directory sits in the shared temporary directory, where anyone
  // could have made it first and plant a keeper in it.
  struct stat st {};
  // lstat sees a symbolic link itself, so a link to a directory is refused. The mask 077 covers
  // group and other: 0700 passes, while 0755 leaves 055 and is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fmt::format("store keeper: {} is not private to this user; exiting", dir.string());
  return std::nullopt;
}

std::optional<Seat> take_seat(const fs::path& sock) {
  fs::path lock = seat_lock_path(sock);
  std::error_code ec;
  private_mode::create_private_directories(lock.parent_path(), ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_CLOEXEC keeps the descriptor out of executed programs, where an inherited copy would hold
    // the lock after this process closed its own.
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    bool locked = false;
    // Six tries with five waits between them, 375 ms in total, before a busy seat is reported.
    // Errors other than EWOULDBLOCK end the tries at once.
    static constexpr int kWaitsMs[] = {25, 50, 75, 100, 125};
    for (int t = 0; t < 6; ++t) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno != EWOULDBLOCK || t == 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[t]));
    }
    if (!locked) {
      ::close(fd);
      return std::nullopt;
    }
    // A lock on an unlinked file excludes nobody who opens the path afresh, so the locked
    // descriptor must be the file the path names now. A mismatch starts the one further attempt.
    struct stat by_path {}, by_fd {};
    if (::stat(lock.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
        by_path.st_ino == by_fd.st_ino)
      return Seat(fd);
    // Another keeper removed or replaced the file between the open and the lock.
    ::close(fd);
  }
  return std::nullopt;
}

// Needs the Seat still held. After it is closed another process may own this same file, and
// removing it would let a third lock a fresh one.
void release_seat(const fs::path& sock) {
  std::error_code ec;
  fs::remove(seat_lock_path(sock), ec);
}

std::optional<SocketIdentity> socket_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return SocketIdentity{static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool seat_still_ours(const fs::path& path, const std::optional<SocketIdentity>& id) {
  if (!id) return true;
  auto now = socket_identity(path);
  return now && *now == *id;
}

std::string encode(std::uint8_t tag, std::string_view body) {
  std::string out;
  out.reserve(5 + body.size());
  out.push_back(static_cast<char>(tag));
  auto n = static_cast<std::uint32_t>(body.size());
  // The lowest byte goes first: tag 3 with the body "{}" becomes 03 02 00 00 00 7b 7d.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept part of the data, so the loop drops what was taken and goes on with the
    // rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace jiv::store_keeper
