#include "install/doctor_update/internal/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text/text.h"

namespace jiv::doctor_update::detail {

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

std::string first_line(std::string_view s) {
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    std::string line = trimmed(s.substr(at, nl - at));
    if (!line.empty()) return line;
    at = nl + 1;
  }
  return {};
}

std::string last_line(std::string_view s) {
  size_t end = s.size();
  for (;;) {
    const size_t nl = end == 0 ? std::string_view::npos : s.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line = trimmed(s.substr(begin, end - begin));
    if (!line.empty()) return line;
    if (begin == 0) return {};
    end = begin - 1;
  }
}

}  // namespace jiv::doctor_update::detail
