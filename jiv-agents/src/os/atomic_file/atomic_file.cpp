#include "os/atomic_file/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/private_mode/private_mode.h"

namespace jiv::atomic_file {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_sequence{0};

AtomicWriteError os_error(int err, const std::string& step, const fs::path& p) {
  return AtomicWriteError{std::error_code(err, std::generic_category()),
                          step + " " + p.string() + ": " + std::strerror(err)};
}

using text::valid_utf8;

// Writes all of `bytes` to `fd` and syncs them; on failure the failing step's
// name, with errno telling why.
const char* write_and_sync(int fd, std::string_view bytes) {
  if (int e = write_all(fd, bytes); e != 0) {
    errno = e;
    return "write";
  }
  if (::fsync(fd) != 0) return "sync";
  return nullptr;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Sets the mode on, writes, syncs and closes `fd` (the open temporary `tmp`),
// renames it over `target` and syncs `dir`; the temporary is removed on failure.
Result<void, AtomicWriteError> finish(int fd, const fs::path& tmp, const fs::path& target, const fs::path& dir,
                                      std::string_view bytes, mode_t mode) {
  auto fail = [&](const std::string& step) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(err, step, tmp);
  };
  // The umask may have narrowed the mode; the caller asked for exactly this one.
  if (::fchmod(fd, mode) != 0) return Err(fail("chmod"));
  if (const char* step = write_and_sync(fd, bytes)) return Err(fail(step));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_error(err, "close", tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_error(err, "rename onto " + target.string() + " from", tmp));
  }
  sync_directory(dir);
  return {};
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) name = "state";
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  uint64_t n = g_sequence.fetch_add(1, std::memory_order_relaxed);
  return dir / ("." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n));
}

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return Err(AtomicWriteError{std::make_error_code(std::errc::invalid_argument),
                                "atomic write target has no file name: " + target.string()});
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err(AtomicWriteError{ec, "create directory " + dir.string() + ": " + ec.message()});

  // A leftover of a crashed writer whose pid came back could hold our name; O_EXCL
  // refuses it and the next sequence number is tried.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_path_for(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Err(os_error(errno, "create", tmp));
  }
  if (fd < 0) return Err(os_error(EEXIST, "create", tmp));

  return finish(fd, tmp, target, dir, bytes, mode);
}

Result<void, AtomicWriteError> write_file_atomic_via(const fs::path& target, const fs::path& temp,
                                                     std::string_view bytes, mode_t mode) {
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A leftover of a crashed writer is overwritten, never followed.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err(os_error(errno, "create", temp));
  return finish(fd, temp, target, dir, bytes, mode);
}

Result<void, AtomicWriteError> write_new_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Err(os_error(errno, "create", target));
  if (const char* step = write_and_sync(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return Err(os_error(err, step, target));
  }
  if (::close(fd) != 0) return Err(os_error(errno, "close", target));
  return {};
}

int write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace jiv::atomic_file
