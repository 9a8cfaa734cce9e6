/*
 * Replaces a file by filling a temporary sibling, syncing it and renaming it over the target, so
 * the target's name leads to the old content or to the complete new one. A failure after the
 * temporary is open removes it again and leaves the target as it was. The process id in the
 * temporary's name keeps separate processes off each other's file.
 */
#include "rundown/page/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace jiv::rundown {

namespace {

namespace fs = std::filesystem;

std::string failed(const char* step, const fs::path& path, int err) {
  return std::string("cannot ") + step + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

Result<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  fs::path tmp = path;
  // The temporary stays in the target's directory because rename cannot cross file systems.
  tmp.replace_extension("tmp." + std::to_string(::getpid()));
  // O_EXCL after clearing a leftover of an earlier run of this pid: the
  // temporary is never a file (or a link) someone else put there.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(failed("write", tmp, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is copied first, since close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(failed("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the new name on unwritten data.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(failed("write", tmp, err));
  }
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(failed("chmod", tmp, err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(failed("publish", path, err));
  }
  return {};
}

}  // namespace jiv::rundown
