/*
 * Turns a plan path into the name of a lock file and takes an exclusive lock on that file before a
 * deadline. `lock_key` folds the spellings of a path into one, whose SHA-1 names the file, so
 * processes agree on it without talking to each other. `acquire` makes the directory, then opens
 * and tries the file until the lock is granted on the file that still carries the name.
 */
#include "plans/plan_doc/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/digest/sha1.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/file_id/file_id.h"

namespace jiv::plan_doc::lock {

namespace fs = std::filesystem;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// `canonical` needs an existing plan and resolves symbolic links. For an absent plan the path is
// only tidied as text, so `plans/sub/../new.md` gives the key of `plans/new.md`.
fs::path lock_key(const fs::path& plan) {
  std::error_code ec;
  fs::path canon = fs::canonical(plan, ec);
  if (!ec) return canon;
  fs::path abs = plan;
  if (plan.is_relative()) {
    std::error_code cwd_ec;
    fs::path cwd = fs::current_path(cwd_ec);
    if (!cwd_ec) abs = cwd / plan;
  }
  fs::path norm = abs.lexically_normal();
  // "dir/" and "dir" name one plan.
  if (norm.has_relative_path() && norm.filename().empty()) norm = norm.parent_path();
  return norm;
}

// Each missing directory is made owner-only, so that no other user can plant or
// hold this user's plan locks.
std::error_code make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // `mkdir` makes one level, so parents come first; the recursion stops at an existing directory,
  // at the root or at the first part of a relative path.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto e = make_private_dirs(dir.parent_path())) return e;
  // Another process may make the directory after the check above, so EEXIST is no error yet; the
  // next check tells a directory from a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::string seconds_text(std::chrono::nanoseconds d) {
  // fmt's shortest form prints a whole number without a fraction ("2", "0.5").
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// Device and inode together identify a file, so this is false once the name is gone or leads to a
// new file.
bool same_file(int fd, const fs::path& path) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return false;
  auto now = file_id::identify(path);
  return now && now->dev == static_cast<uint64_t>(held.st_dev) && now->ino == static_cast<uint64_t>(held.st_ino);
}

}  // namespace

fs::path locks_dir() {
  auto home = env::var("HOME");
  return home ? fs::path(*home) / ".jiv" / "locks" : fs::path(".jiv") / "locks";
}

fs::path lock_path_for(const fs::path& plan) {
  auto d = digest::sha1(text::utf8_lossy(lock_key(plan).string()));
  return locks_dir() / ("plan-" + text::hex_lower(d.data(), d.size()) + ".lock");
}

Result<PlanDocLock, std::string> PlanDocLock::acquire(const fs::path& plan, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out again on each restart, because a plan created in the meantime may now have a
    // canonical path and so another key.
    const fs::path file = lock_path_for(plan);
    const fs::path dir = file.parent_path();
    if (auto e = make_private_dirs(dir)) return Err(fmt::format("plan_doc_lock: mkdir {}: {}", dir.string(), e.message()));
    for (;;) {
      // Close-on-exec keeps a program started meanwhile from inheriting the descriptor, and with
      // it the lock.
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return Err(fmt::format("plan_doc_lock: open {}: {}", file.string(), std::strerror(errno)));
      auto held = file_lock::try_lock_descriptor(fd, file);
      if (held) {
        // Granted only on the file now at the lock's name: a waiter that opened a
        // file since deleted or replaced starts over on the new one.
        if (same_file(held->fd(), file)) return PlanDocLock(std::move(*held));
        held->release();
        break;
      }
      // Checked after the attempt, so a zero timeout still tries once.
      if (std::chrono::steady_clock::now() >= deadline)
        return Err(fmt::format("plan_doc_lock: {} busy > {}s", file.string(), seconds_text(timeout)));
      std::this_thread::sleep_for(kPoll);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Err(fmt::format("plan_doc_lock: {} busy > {}s", file.string(), seconds_text(timeout)));
    // The deadline stays fixed across restarts; `timeout` now serves only the text of a later busy
    // error.
    timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  }
}

}  // namespace jiv::plan_doc::lock
