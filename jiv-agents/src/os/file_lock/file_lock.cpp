/*
 * Takes exclusive flock locks and hands them out as FileLock values that own the descriptor. Both
 * waiting functions poll with non-blocking tries against a steady-clock deadline. lock_exclusive
 * keeps one descriptor through all its tries, while open_and_lock goes through
 * try_lock_descriptor, which closes a refused descriptor, and so opens the path anew each time.
 */
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace jiv::file_lock {

// The source is left at -1, so its destructor neither unlocks nor closes what has moved here.
FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is let go first; the self check keeps an assignment to itself from
    // dropping its own lock.
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    // An flock is shared by duplicated and forked descriptors, so closing this one would not free
    // the lock while a copy stays open; the explicit unlock does.
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

namespace {

// One try without waiting: 0 once the lock is held, else what refused it (an
// interrupted call is tried again at once).
int try_flock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<FileLock, LockError> lock_exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                           std::chrono::milliseconds poll) {
  std::error_code ec;
  if (path.has_parent_path()) private_mode::create_private_directories(path.parent_path(), ec);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Err(LockError{LockError::Kind::io, fmt::format("open lock {}: {}", path.string(), std::strerror(errno))});
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int e = try_flock(fd);
    if (e == 0) return FileLock(fd, path);
    if (e != EWOULDBLOCK) {
      close(fd);
      return Err(LockError{LockError::Kind::io, fmt::format("lock {}: {}", path.string(), std::strerror(e))});
    }
    // Tested after a try, so a zero wait still tries once, and a sleep that runs past the deadline
    // is followed by one last try.
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return Err(
          LockError{LockError::Kind::busy, fmt::format("lock {} still held after {} ms", path.string(), wait.count())});
    }
    std::this_thread::sleep_for(poll);
  }
}

Result<FileLock, LockError> try_lock_descriptor(int fd, const std::filesystem::path& path) {
  int e = try_flock(fd);
  if (e == 0) return FileLock(fd, path);
  close(fd);
  if (e == EWOULDBLOCK)
    return Err(LockError{LockError::Kind::busy, fmt::format("lock {} still held after 0 ms", path.string())});
  return Err(LockError{LockError::Kind::io, fmt::format("lock {}: {}", path.string(), std::strerror(e))});
}

Result<FileLock, std::string> open_and_lock(const std::filesystem::path& path, unsigned mode,
                                            std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Err(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    auto lock = try_lock_descriptor(fd, path);
    if (lock) return std::move(*lock);
    // Only a busy lock is worth another round; other errors end the wait at once.
    if (lock.error().kind != LockError::Kind::busy || std::chrono::steady_clock::now() >= deadline)
      return Err(fmt::format("cannot lock {}: {}", path.string(), lock.error().message()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace jiv::file_lock
