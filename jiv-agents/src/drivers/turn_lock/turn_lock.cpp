#include "drivers/turn_lock/turn_lock.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"

namespace jiv::turn_lock {

namespace {
std::filesystem::path lock_file(const paths::AgentsHome& home, const std::string& name) {
  return home.path() / "locks" / (name + ".lock");
}
}  // namespace

std::optional<TurnLock> acquire(const paths::AgentsHome& home, const std::string& name,
                                std::chrono::milliseconds wait) {
  // The name becomes a file name: one that could climb out of locks/ is never locked.
  if (!paths::is_safe_component(name)) return std::nullopt;
  auto lock = file_lock::lock_exclusive(lock_file(home, name), wait, std::chrono::milliseconds(25));
  if (!lock) return std::nullopt;
  // The holder record lets a waiter name who keeps it.
  const std::string record = fmt::format("{}\n", static_cast<long>(::getpid()));
  if (::ftruncate(lock->fd(), 0) == 0) {
    ssize_t n = ::pwrite(lock->fd(), record.data(), record.size(), 0);
    (void)n;
  }
  return TurnLock{std::move(*lock)};
}

std::string holder_note(const paths::AgentsHome& home, const std::string& name) {
  if (!paths::is_safe_component(name)) return {};
  std::ifstream in(lock_file(home, name));
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return {};
  return fmt::format(" (held by pid {})", pid);
}

}  // namespace jiv::turn_lock
