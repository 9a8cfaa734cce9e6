/*
 * Deletes a file or a directory tree through open directory descriptors, and separately sums a
 * tree's size by path. remove_tree opens the parent, checks the entry against the caller's earlier
 * identity_of result if one is given, and hands a directory to empty_dir, which recurses through
 * child descriptors. A directory is removed by name after its contents are gone. Names are
 * resolved against a descriptor already held, so renaming a parent during the walk does not
 * redirect the deletion.
 */
#include "home/tree_removal/tree_removal.h"
#include "os/fd/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace jiv::tree_removal {

namespace fs = std::filesystem;

namespace {

using os_fd::Fd;

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the directory open at `dir` (device `dev`); true when everything in it went.
bool empty_dir(int dir, dev_t dev) {
  // closedir closes the descriptor it was given, so a duplicate is listed and `dir` stays open for
  // the calls below.
  Fd listing(::dup(dir));
  if (listing.get() < 0) return false;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return false;
  listing.release();
  // Names are gathered before anything is unlinked, since readdir gives no firm result for entries
  // changed during a listing.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);

  bool all = true;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // The unlink comes before `&& all`; the other way round, one earlier failure would skip the
      // remaining deletions.
      all = ::unlinkat(dir, name.c_str(), 0) == 0 && all;
      continue;
    }
    if (st.st_dev != dev) {  // a mount point: another file system is never entered
      all = false;
      continue;
    }
    Fd child(::openat(dir, name.c_str(), kDirOpen));
    struct stat opened {};
    // The name may have been replaced between fstatat and openat, so device and inode must both
    // agree before descending.
    if (child.get() < 0 || ::fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      all = false;
      continue;
    }
    bool inner = empty_dir(child.get(), dev);
    all = inner && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
  }
  return all;
}

}  // namespace

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_uid, st.st_dev};
}

bool remove_tree(const fs::path& path, const std::optional<Identity>& expected) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const std::string base = path.filename().string();
  // A trailing slash leaves an empty filename, so "a/b/" is refused.
  if (base.empty() || base == "." || base == "..") return false;
  Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.get() < 0) return false;

  struct stat st {};
  if (::fstatat(up.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (expected && ((st.st_mode & S_IFMT) != expected->type || st.st_uid != expected->owner ||
                   st.st_dev != expected->device))
    return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(up.get(), base.c_str(), 0) == 0;

  Fd dir(::openat(up.get(), base.c_str(), kDirOpen));
  struct stat opened {};
  if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return false;
  if (!empty_dir(dir.get(), st.st_dev)) return false;
  return ::unlinkat(up.get(), base.c_str(), AT_REMOVEDIR) == 0;
}

std::uint64_t tree_bytes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // This is the file's length, not its allocated blocks, so a sparse file counts in full.
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    total += tree_bytes(it->path());
  }
  return total;
}

}  // namespace jiv::tree_removal
