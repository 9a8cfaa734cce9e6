#include "fleet/build_dirs/guarded_remove.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "home/tree_removal/tree_removal.h"

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kQuietSecs = 6 * 3600;

WallTime mtime_of(const struct stat& st) {
  // A time past what the clock type holds reads as its last instant.
  using Secs = std::chrono::seconds;
  const auto top = std::chrono::duration_cast<Secs>(WallTime::duration::max()).count() - 1;
  const auto bottom = std::chrono::duration_cast<Secs>(WallTime::duration::min()).count() + 1;
  if (st.st_mtim.tv_sec >= top) return WallTime::max();
  if (st.st_mtim.tv_sec <= bottom) return WallTime::min();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Secs(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

void quiet_of::newest(const fs::path& path, std::uint32_t depth, WallTime& newest) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  newest = std::max(newest, mtime_of(st));
  // Only a directory or a link can be listed; anything else would only fail to open.
  if (depth == 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    quiet_of::newest(it->path(), depth - 1, newest);
}

std::optional<QuietAge> quiet_of::age(const fs::path& dir, WallTime now) {
  WallTime newest{};
  quiet_of::newest(dir, 2, newest);
  if (newest > now) return std::nullopt;
  // Both lie at or after the epoch, so the span fits.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - newest).count();
  return QuietAge{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

std::variant<std::vector<os_fd::Fd>, std::string> take_locks(const fs::path& dir) {
  std::vector<os_fd::Fd> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path lock = it->path() / ".cargo-lock";
    os_fd::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.ok()) files.push_back(std::move(fd));
  }
  for (const auto& f : files)
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) return std::string(kBuildInProgress);
  return files;
}

std::optional<std::string> guard_remove(const fs::path& dir, WallTime now, bool check_recent) {
  if (check_recent) {
    // No age (a time in the future) is a tree being written.
    const auto quiet = quiet_of::age(dir, now);
    if (!quiet || quiet->secs < kQuietSecs) return std::string(kBuildInProgress);
  }
  auto locks = take_locks(dir);
  if (auto* refused = std::get_if<std::string>(&locks)) return *refused;
  // The locks stay held, through the open files, until the deletion is over.
  const bool gone = tree_removal::remove_tree(dir);
  std::get<std::vector<os_fd::Fd>>(locks).clear();
  if (!gone) return std::string(kDeleteFailed);
  return std::nullopt;
}

}  // namespace jiv::cargo_build_dirs
