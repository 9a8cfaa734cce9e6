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
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

WallTime quiet_of::newest(const fs::path& path, int depth, WallTime running) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return running;
  running = std::max(running, mtime_of(st));
  if (depth <= 0 || !S_ISDIR(st.st_mode)) return running;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    running = newest(it->path(), depth - 1, running);
  return running;
}

QuietAge quiet_of_dir(const fs::path& dir, WallTime now) {
  const WallTime newest = quiet_of::newest(dir, 2, WallTime{});
  if (newest > now) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - newest).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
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
    if (quiet_of::newest(dir, 2, WallTime{}) > now) return std::string(kBuildInProgress);
    if (quiet_of_dir(dir, now).secs < kQuietSecs) return std::string(kBuildInProgress);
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
