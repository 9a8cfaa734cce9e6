/*
 * Appends lines to log files, opening and closing the file on each call so that no descriptor is
 * kept; the diagnostic function stamps its message and passes it to the general one.
 */
#include "mux/client/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mux/session/session.h"
#include "os/env/env.h"

namespace jiv::mux_client {

void client_log_append(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line(text);
  line += '\n';
  // One write, so lines of concurrent clients do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void e2e_client_log(std::string_view message) {
  // Tested first, so with the switch off no file is created.
  if (!env::operator_switch("JIV_E2E")) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is logged as 0.
  const long long ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const long pid = static_cast<long>(::getpid());
  std::string line = "[" + std::to_string(ms) + " pid " + std::to_string(pid) + "] ";
  line += message;
  client_log_append(mux_session::mux_dir() / ("client-" + std::to_string(pid) + ".log"), line);
}

}  // namespace jiv::mux_client
