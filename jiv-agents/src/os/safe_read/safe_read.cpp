#include "os/safe_read/safe_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <utility>

namespace jiv::safe_read {

namespace fs = std::filesystem;

namespace {

ReadError read_failure(ReadError::Kind kind, int err, const fs::path& p, const std::string& reason) {
  return ReadError{kind, err, p, reason};
}

ReadError errno_failure(int err, const fs::path& p) {
  return read_failure(err == ENOENT ? ReadError::Kind::missing : ReadError::Kind::io, err, p, std::strerror(err));
}

ReadError too_large(const fs::path& p, std::size_t limit) {
  return read_failure(ReadError::Kind::too_large, EFBIG, p,
                      "is larger than the " + std::to_string(limit) + " bytes allowed");
}

// Opens `p` with `flags` plus O_NONBLOCK, which makes the open of a FIFO return at
// once instead of waiting for its other end, and keeps the descriptor only when it
// names a regular file; then the flag is dropped, so reads and writes stay ordinary.
Result<int, ReadError> open_checked(const fs::path& p, int flags, mode_t mode, struct stat& st) {
  int fd = ::open(p.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  // A FIFO without a reader (opened for writing) or a socket answers ENXIO.
  if (fd < 0 && errno == ENXIO)
    return Err(read_failure(ReadError::Kind::not_regular, EINVAL, p, "is not a regular file"));
  if (fd < 0) return Err(errno_failure(errno, p));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err(errno_failure(err, p));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    bool dir = S_ISDIR(st.st_mode);
    return Err(read_failure(ReadError::Kind::not_regular, dir ? EISDIR : EINVAL, p,
                            dir ? "is a directory, not a regular file" : "is not a regular file"));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Reads at most `limit` bytes, and `truncate` says whether more is an error: a
// size checked at open says nothing about a file that grows while it is read.
Result<std::string, ReadError> read_bounded(const fs::path& p, std::uint64_t from, std::size_t limit, bool truncate) {
  struct stat st;
  JIV_ASSIGN_OR_RETURN(int fd, open_checked(p, O_RDONLY, 0, st));
  if (from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return Err(errno_failure(err, p));
  }
  if (!truncate && static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return Err(too_large(p, limit));
  }
  // One byte past the cap tells a file that grew past it from one that ends there.
  const std::size_t stop = truncate ? limit : limit + 1;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t seen = size > from ? size - from : 0;
  // Read straight into the text, with room for what the open saw and one byte
  // more, so the read that finds the end needs no copy through a buffer of its
  // own; a file that grew since, or that reports no size (as /proc's do), gets
  // more room as it is read.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(seen + 1, stop)), '\0');
  std::size_t have = 0;
  while (have < stop) {
    if (have == out.size()) out.resize(std::min(stop, have + std::max<std::size_t>(have, 65536)));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(errno_failure(err, p));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have > limit) return Err(too_large(p, limit));
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string, ReadError> read_regular(const fs::path& path, std::size_t cap) {
  return read_bounded(path, 0, cap, false);
}

Result<std::string, ReadError> read_regular_prefix(const fs::path& path, std::size_t n) {
  return read_bounded(path, 0, n, true);
}

Result<std::string, ReadError> read_regular_span(const fs::path& path, std::uint64_t from, std::size_t n) {
  return read_bounded(path, from, n, true);
}

Result<std::string, ReadError> read_regular_tail(const fs::path& path, std::size_t n) {
  struct stat st;
  JIV_ASSIGN_OR_RETURN(int fd, open_checked(path, O_RDONLY, 0, st));
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t from = size > n ? size - n : 0;
  if (from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return Err(errno_failure(err, path));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size - from, n)));
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(errno_failure(err, path));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

Result<MappedFile, ReadError> map_regular(const fs::path& path, std::size_t cap) {
  struct stat st;
  JIV_ASSIGN_OR_RETURN(int fd, open_checked(path, O_RDONLY, 0, st));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) {
    ::close(fd);
    return Err(too_large(path, cap));
  }
  MappedFile out;
  if (size == 0) {  // nothing to map: an empty view
    ::close(fd);
    return out;
  }
  // Populated at once: the pages the kernel already caches are mapped in one
  // call instead of one fault each as the readers reach them.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (at == MAP_FAILED) return Err(errno_failure(err, path));
  out.data_ = static_cast<const char*>(at);
  out.size_ = static_cast<std::size_t>(size);
  return out;
}

Result<int, ReadError> open_regular(const fs::path& path, int flags, unsigned mode) {
  struct stat st;
  return open_checked(path, flags, static_cast<mode_t>(mode), st);
}

Result<int, ReadError> open_regular_append(const fs::path& path, unsigned mode) {
  struct stat st;
  JIV_ASSIGN_OR_RETURN(int fd, open_checked(path, O_WRONLY | O_APPEND | O_CREAT, static_cast<mode_t>(mode), st));
  // Left wider by an older version: narrowed, never widened.
  mode_t extra = st.st_mode & 0777 & ~static_cast<mode_t>(mode);
  if (extra != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, st.st_mode & 07777 & ~extra);
  return fd;
}

Result<void, ReadError> append_all(int fd, const fs::path& name, std::size_t cap, std::string& out) {
  const std::size_t start = out.size();
  char buf[65536];
  // One byte past the cap tells a stream that goes on from one that ends there.
  while (out.size() - start <= cap) {
    std::size_t ask = std::min(sizeof buf, cap + 1 - (out.size() - start));
    ssize_t n = ::read(fd, buf, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_failure(errno, name));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.resize(start + cap);
  return Err(too_large(name, cap));
}

Result<std::string, std::string> read_request(std::string_view io_text) {
  std::string out;
  auto read = append_all(STDIN_FILENO, kStdinName, kRequestCap, out);
  if (read) return out;
  if (read.error().kind == ReadError::Kind::too_large) return Err(read.error().message());
  return Err(std::string(io_text));
}

Result<void, ReadError> each_line(const fs::path& path, std::size_t line_cap,
                                  const std::function<bool(std::string_view line)>& fn) {
  struct stat st;
  JIV_ASSIGN_OR_RETURN(int fd, open_checked(path, O_RDONLY, 0, st));
  std::string line;
  bool overlong = false;  // the current line passed the cap: its bytes are dropped until its end
  auto finish = [&]() -> bool {
    bool go_on = true;
    if (!overlong) {
      std::string_view whole(line);
      if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
      go_on = fn(whole);
    }
    line.clear();
    overlong = false;
    return go_on;
  };
  auto take = [&](const char* from, std::size_t n) {
    if (overlong) return;
    if (line.size() + n > line_cap) {
      overlong = true;
      line.clear();
      return;
    }
    line.append(from, n);
  };
  char buf[kLineBuffer];
  bool pending = false;  // bytes of an unfinished line were read
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(errno_failure(err, path));
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) {
        take(p, static_cast<std::size_t>(end - p));
        pending = true;
        break;
      }
      take(p, static_cast<std::size_t>(nl - p));
      pending = false;
      p = nl + 1;
      if (!finish()) {
        ::close(fd);
        return {};
      }
    }
  }
  ::close(fd);
  if (pending) finish();
  return {};
}

bool read_line(std::istream& in, std::string& line, std::size_t cap) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  if (!buf) return false;
  bool any = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() == cap) {
      in.setstate(std::ios::failbit);
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace jiv::safe_read
