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

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

fs::path lock_dir_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || !valid_utf8(name)) name = "events.jsonl";
  return dir / (name + ".lock.d");
}

Result<void, std::string> append_row(const fs::path& path, std::string_view bytes) {
  return append_row_within(path, bytes, std::chrono::seconds(30));
}

Result<void, std::string> append_row_within(const fs::path& path, std::string_view bytes,
                                            std::chrono::milliseconds wait) {
  const fs::path mutex = lock_dir_of(path);
  // The mutex cannot be made in a directory that does not exist: waiting for it
  // would end in a "lock timeout" that names no holder.
  std::error_code ec;
  fs::create_directories(mutex.parent_path(), ec);
  if (ec) return Err(ec.message());
  // A holder that died is taken over once its mutex is stale, as every writer of these journals does.
  const auto token = claims::acquire_dir_mutex(mutex, wait, true);
  if (!token) return Err("lock timeout: " + mutex.string());
  const std::string_view text = bytes;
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
