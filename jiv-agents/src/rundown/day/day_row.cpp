#include "rundown/day/day_row.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "claims/store/audit_events.h"

namespace jiv::day {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<void, std::string> append_row(const fs::path& path, std::string_view line) {
  const fs::path mutex = fs::path(path.string() + ".lock.d");
  // A holder that died is taken over once its mutex is stale, as every writer of these journals does.
  const auto token = claims::acquire_dir_mutex(mutex, std::chrono::seconds(30), true);
  if (!token) return Err("lock timeout: " + mutex.string());
  std::string text(line);
  text += '\n';
  Result<void, std::string> out;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    out = Err(os_error(errno));
  } else {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = Err(os_error(errno));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && out) out = Err(os_error(errno));
  }
  claims::release_dir_mutex(mutex, *token);
  return out;
}

}  // namespace jiv::day
