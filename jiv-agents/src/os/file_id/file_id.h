#pragma once
// Which file a path names right now. A path that is replaced (a rename over it, a
// socket bound afresh) keeps its name but names another file; callers that cache
// what they read from a path compare these numbers to notice.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace jiv::file_id {

/// The device and inode of a file.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

/// The file `p` names (links followed); nothing when it cannot be stat'ed.
std::optional<FileId> identify(const std::filesystem::path& p);

/// The inode of the file `p` names (links followed); nothing when it cannot be stat'ed.
std::optional<uint64_t> inode(const std::filesystem::path& p);

/// What a file of type `mode` (st_mode) is, for a refusal that names it: "a regular
/// file", "a directory", "a symbolic link", "a FIFO", "a character device", "a block
/// device", "a socket" or "an unknown kind of file".
const char* kind_name(unsigned mode);

}  // namespace jiv::file_id
