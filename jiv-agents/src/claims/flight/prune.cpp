// The prune of old flight records, run by the daemon's unowned sweeps.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "claims/flight/single_flight.h"
#include "claims/store/claims_root.h"

namespace jiv::single_flight {

uint64_t prune_records_at(const std::optional<std::filesystem::path>& root, std::chrono::seconds ttl,
                          std::chrono::seconds join, std::chrono::system_clock::time_point now) {
  auto base = root ? root : claims_root::global_claims_root();
  if (!base) return 0;
  // Each setting is held to a day, so twice their sum cannot leave the range
  // of a duration whatever the configuration says; a day is far past any answer
  // a caller would still take or wait for.
  constexpr std::chrono::seconds kDay{86'400};
  auto window = 2 * (std::clamp(ttl, std::chrono::seconds{0}, kDay) + std::clamp(join, std::chrono::seconds{0}, kDay));
  auto dir_path = *base / ".jiv" / "flight";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
  if (!dir) return 0;
  int fd = ::dirfd(dir.get());
  uint64_t removed = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now || now - mtime <= window) continue;
    // Removed as a file: a directory in the flight folder is never anybody's record.
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

uint64_t prune_records(const std::optional<std::filesystem::path>& root, std::chrono::seconds ttl,
                       std::chrono::seconds join) {
  return prune_records_at(root, ttl, join, std::chrono::system_clock::now());
}

}  // namespace jiv::single_flight
