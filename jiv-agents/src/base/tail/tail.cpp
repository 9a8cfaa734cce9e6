#include "base/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/text.h"

namespace jiv::tail {

std::string tail_bytes(const std::filesystem::path& path, std::size_t n) {
  // Non-blocking so that a FIFO of that name cannot hold the reader; only a
  // regular file has a size to take a window of.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return {};
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool whole = size <= n;
  const std::uint64_t start = whole ? 0 : size - n;
  std::string out(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (r < 0) {
      ::close(fd);
      return {};
    }
    if (r == 0) break;  // the file shrank since its size was read
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  if (whole) return out;
  // The window began inside the file, so its first line is taken as cut even
  // when it happens to start on a line's first byte.
  const auto lf = out.find('\n');
  if (lf == std::string::npos) return {};
  return out.substr(lf + 1);
}

std::string tail_text(const std::filesystem::path& path, std::size_t n) {
  return text::utf8_lossy(tail_bytes(path, n));
}

}  // namespace jiv::tail
