#include "drivers/harness_daemon/harness_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::harness_daemon {

namespace fs = std::filesystem;

Result<DaemonState, DaemonError> DaemonState::with_optional_process_identity(std::optional<std::uint32_t> pid,
                                                                             std::optional<std::uint64_t> process_start,
                                                                             std::string endpoint,
                                                                             std::string incarnation,
                                                                             json_text::Json document) {
  if (pid && *pid == 0) return Err(DaemonError{"missing daemon pid"});
  if (process_start && *process_start == 0) return Err(DaemonError{"missing daemon process start time"});
  if (process_start && !pid) return Err(DaemonError{"daemon start time has no pid"});
  if (endpoint.empty()) return Err(DaemonError{"missing daemon endpoint"});
  if (incarnation.empty()) return Err(DaemonError{"missing daemon incarnation"});
  return DaemonState{pid, process_start, std::move(endpoint), std::move(incarnation), std::move(document)};
}

bool same_state(const DaemonState& a, const DaemonState& b) {
  return a.document == b.document && a.pid == b.pid && a.process_start == b.process_start && a.endpoint == b.endpoint &&
         a.incarnation == b.incarnation;
}

LockFd& LockFd::operator=(LockFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFd::~LockFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LockFd> lock_with(const fs::path& path, int operation) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  LockFd held(fd);
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return held;
}

std::optional<LockFd> try_acquire_lock(const fs::path& path) { return lock_with(path, LOCK_EX | LOCK_NB); }

Result<void, DaemonError> write_state(const fs::path& path, std::string_view bytes) {
  // Through the one atomic writer: the file and its directory are synced, so a
  // crash right after the rename cannot leave an empty or torn state file.
  // Owner only: a record may carry the daemon's credential (the OpenCode server's password).
  auto wrote = atomic_file::write_file_atomic(path, bytes, 0600);
  if (!wrote) return Err(DaemonError{wrote.error().message()});
  return {};
}

EnsureResult success(std::string_view harness, DaemonState state, bool reused) {
  DaemonReceipt receipt{std::string(harness), "daemon-owned", state.incarnation, state.endpoint};
  return EnsureResult{std::move(state), std::move(receipt), reused};
}

bool stop_stale_daemon(const DaemonState& recorded, const StartTimeReader& start_time) {
  if (!recorded.pid || *recorded.pid < 2 || !recorded.process_start) return false;
  const auto pid = static_cast<pid_t>(*recorded.pid);
  if (::kill(pid, 0) != 0) return false;
  // Only a process provably the recorded one is stopped: an unreadable start time
  // could just as well belong to an unrelated program that took over the pid.
  auto live = start_time(*recorded.pid);
  if (!live || !process_proof::same_start_time(*recorded.process_start, *live)) return false;
  return ::kill(pid, SIGTERM) == 0;
}

bool stop_stale_daemon(const DaemonState& recorded) {
  return stop_stale_daemon(recorded, [](std::uint32_t pid) { return process_proof::process_start_time(pid); });
}

namespace detail {

Result<std::optional<std::string>, DaemonError> read_state_text(std::string_view harness, const fs::path& path) {
  auto read = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!read) {
    if (read.error().kind == safe_read::ReadError::Kind::missing) return std::optional<std::string>{};
    return Err(DaemonError{fmt::format("harness={} observed={} state={} reason=read failed: {}", harness, "unreadable",
                                       path.string(), read.error().reason)});
  }
  if (!text::valid_utf8(*read))
    return Err(DaemonError{fmt::format("harness={} observed={} state={} reason=read failed: {}", harness, "unreadable",
                                       path.string(), "stream did not contain valid UTF-8")});
  return std::optional<std::string>(std::move(*read));
}

std::string lock_error(std::string_view harness, const fs::path& lock) {
  return fmt::format(
      "harness={} observed=unreadable cannot lock daemon state {}; remedy=repair permissions or remove the lock",
      harness, lock.string());
}

std::string unparsable_error(std::string_view harness, const fs::path& state, const std::string& why) {
  return fmt::format("harness={} observed={} state={} reason={}", harness, "unreadable", state.string(), why);
}

std::string boot_error(std::string_view harness, const std::string& why) {
  return fmt::format("harness={} observed={} remedy=boot daemon: {}", harness, "dead", why);
}

std::string probe_error(std::string_view harness) {
  return fmt::format("harness={} observed={} remedy=daemon boot did not pass the health probe", harness, "dead");
}

std::string serialize_error(std::string_view harness, const std::string& why) {
  return fmt::format("harness={} observed=unreadable reason=state serialization failed: {}", harness, why);
}

std::string persist_error(std::string_view harness, const std::string& why) {
  return fmt::format("harness={} observed=unreadable reason=state persistence failed: {}", harness, why);
}

}  // namespace detail

}  // namespace jiv::harness_daemon
