#include "os/file_id/file_id.h"

#include <sys/stat.h>

namespace jiv::file_id {

std::optional<FileId> identify(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<uint64_t> inode(const std::filesystem::path& p) {
  auto id = identify(p);
  if (!id) return std::nullopt;
  return id->ino;
}

}  // namespace jiv::file_id
