/*
 * Stamps and prunes backup files. Rotation lists the matching names, first moves aside a previous
 * copy that dwarfs the newest, then deletes the oldest beyond ten.
 */
#include "store/backup/backup.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/time_text/time_text.h"

namespace jiv::backup {

namespace fs = std::filesystem;

std::string backup_stamp() { return time_text::compact_nanos(time_text::now()); }

std::optional<fs::path> rotate_backups(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().rfind(prefix, 0) == 0) paths.push_back(it->path());
  }
  if (paths.size() <= 1) return std::nullopt;
  // Name order is age order only because the stamps have a fixed width.
  std::sort(paths.begin(), paths.end());
  std::optional<fs::path> aside;
  const fs::path newest = paths.back();
  const fs::path previous = paths[paths.size() - 2];
  auto size_of = [](const fs::path& p) {
    std::error_code e;
    auto s = fs::file_size(p, e);
    return e ? std::uintmax_t{0} : s;
  };
  auto newest_size = size_of(newest), prev_size = size_of(previous);
  // Integer division: 1000 bytes against 100 gives 100 >= 100, a collapse; against 101 it does
  // not. A previous size of 0, also used for unreadable files, never counts.
  if (prev_size != 0 && prev_size / 10 >= newest_size) {
    fs::path target = dir / ("pre-shrink." + previous.filename().string());
    std::error_code re;
    fs::rename(previous, target, re);
    if (!re) {
      std::fprintf(stderr,
                   "backups in %s collapsed from %ju to %ju bytes; the last good copy is kept out of rotation at %s\n",
                   dir.c_str(), prev_size, newest_size, target.c_str());
      aside = target;
    }
    // Dropped even if the rename failed, so the pruning below cannot delete it.
    paths.erase(paths.end() - 2);
  }
  if (paths.size() > 10) {
    for (size_t i = 0; i + 10 < paths.size(); ++i) {
      std::error_code re;
      fs::remove(paths[i], re);
    }
  }
  return aside;
}

}  // namespace jiv::backup
