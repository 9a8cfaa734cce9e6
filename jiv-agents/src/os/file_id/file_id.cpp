/*
 * Asks stat for the device and inode behind a path, and turns the type bits of a mode into words.
 */
#include "os/file_id/file_id.h"

#include <sys/stat.h>

namespace jiv::file_id {

std::optional<FileId> identify(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows links, so a dangling link gives nothing, just as a missing path does.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<uint64_t> inode(const std::filesystem::path& p) {
  auto id = identify(p);
  if (!id) return std::nullopt;
  return id->ino;
}

const char* kind_name(unsigned mode) {
  // The mask drops the permission bits: 0100644 and 0100600 are both a regular file.
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "an unknown kind of file";
  }
}

}  // namespace jiv::file_id
