// The process snapshot: a `ps` listing of a runaway process count, kept once per
// episode, with the episode marker beside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/time_text/time_text.h"
#include "daemon/machine_watch/probe.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/private_mode/private_mode.h"

namespace jiv::machine_sample::probe {

namespace {

namespace fs = std::filesystem;

// `ps` of a machine with thousands of processes takes a while when it is loaded.
constexpr std::uint64_t kPsSecs = 60;

// Takes the error number as an argument, so a caller can save it before cleanup calls that may
// change `errno`.
SnapshotError io_error(const std::string& what, int err) {
  return SnapshotError{what + ": " + std::strerror(err)};
}

std::string capture_time() { return time_text::isoformat(time_text::now()); }

// Stops at the largest value instead of wrapping. A baseline of 2^63 would otherwise double to 0,
// and every count would be over it.
std::uint64_t twice(std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : b * 2;
}

// For a baseline of 700 the text reads "2000 or 2x baseline (1400)".
std::string threshold_text(std::optional<std::uint64_t> baseline) {
  if (!baseline) return std::to_string(kSnapshotFloor);
  return std::to_string(kSnapshotFloor) + " or 2x baseline (" + std::to_string(twice(*baseline)) + ")";
}

// `write` may take only part of the text, so the loop drops what was written and goes on. A signal
// means trying again; a return of 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The marker's existence is what counts; the time inside is for a person to read. O_NOFOLLOW
// refuses a symbolic link under that name.
Result<void, SnapshotError> write_marker(const fs::path& marker) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(io_error("cannot write " + marker.string(), errno));
  const bool ok = write_all(fd, capture_time() + "\n");
  // Saved before `close`, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (!ok) return Err(io_error("cannot write " + marker.string(), err));
  return {};
}

}  // namespace

Result<bool, SnapshotError> maybe_capture_process_snapshot(const paths::AgentsHome& home, std::uint64_t processes,
                                                           std::optional<std::uint64_t> baseline) {
  return maybe_capture_process_snapshot(home, processes, baseline, "ps");
}

// The marker means that an episode is open. Without one, a count over the threshold takes a
// snapshot and then sets it. With one, nothing is captured, and it is removed once a count is back
// under a known threshold.
Result<bool, SnapshotError> maybe_capture_process_snapshot(const paths::AgentsHome& home, std::uint64_t processes,
                                                           std::optional<std::uint64_t> baseline,
                                                           const std::string& ps_program) {
  // A baseline of 0 is treated as unknown, since twice 0 is 0 and any count would be a runaway.
  if (baseline == 0u) baseline.reset();
  // A baseline can only lower the threshold: 700 triggers at 1400, while 1500 still triggers at
  // 2000 and not at 3000.
  const bool over = processes >= kSnapshotFloor || (baseline && processes >= twice(*baseline));
  const fs::path dir = home.path();

  // Created private from the start: no moment in which the home is open to others.
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err(SnapshotError{"cannot create " + dir.string() + ": " + ec.message()});
  // The directory may have existed already with a wider mode, so it is set on every call.
  if (::chmod(dir.c_str(), 0700) != 0) return Err(io_error("cannot set the mode of " + dir.string(), errno));

  const fs::path marker = dir / kSnapshotMarker;
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) {
    // Without a baseline the episode stays open even below 2000, because it may have been opened
    // by a lower, baseline-based threshold.
    if (over || !baseline) return false;
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      return Err(io_error("cannot remove " + marker.string(), errno));
    return false;
  }
  if (!over) return false;

  bounded_cmd::Command cmd(ps_program, {"-Ao", "pid,ppid,rss,etime,command"});
  cmd.keep_cap = kSnapshotCap;
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kPsSecs);
  if (!ran) return Err(SnapshotError{"cannot run ps: " + ran.error().text});
  // No marker has been written yet, so after a failure the next call over the threshold tries
  // again.
  if (!ran->success()) return Err(SnapshotError{"ps exited unsuccessfully"});

  std::string text = "captured_at: " + capture_time() + "\nprocesses: " + std::to_string(processes) +
                     "\nthreshold: " + threshold_text(baseline) + "\n\n";
  // Keeps the unsigned subtraction below from wrapping. The header counts towards the bound, and
  // the listing gets what is left.
  if (text.size() < kSnapshotCap) {
    // The bound is in bytes: a cut may fall inside a character, which the reader replaces.
    text.append(ran->out, 0, kSnapshotCap - text.size());
  }

  // Placed in the same directory as the target, because `rename` works only within one filesystem.
  const fs::path tmp = dir / (std::string(kSnapshotFile) + "." + std::to_string(static_cast<long long>(::getpid())) + "." +
                              std::to_string(time_text::unix_ms_or_zero(time_text::now())) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(io_error("cannot create " + tmp.string(), errno));
  bool ok = write_all(fd, text);
  int err = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  // `close` can report a late write error. An earlier error is kept, as it is the cause.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Err(io_error("cannot write " + tmp.string(), err));
  }
  const fs::path snapshot = dir / kSnapshotFile;
  // Replaces the old snapshot in one step, so a reader sees either the old file or the new one,
  // whole.
  if (::rename(tmp.c_str(), snapshot.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Err(io_error("cannot replace " + snapshot.string(), err));
  }
  // Comes last, so that an episode is marked only once its snapshot is in place.
  JIV_TRY(write_marker(marker));
  return true;
}

}  // namespace jiv::machine_sample::probe
