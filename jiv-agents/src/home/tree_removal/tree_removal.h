#pragma once
// Removing a selected tree without ever leaving it (every reclaim of disk space
// deletes through here), and measuring one: links are unlinked, never
// followed, at any depth; a directory on another file system is not entered; and
// a top-level path that changed type, owner or device since it was selected is
// left alone, so a path swapped for a link in between leads nowhere.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace jiv::tree_removal {

/// What a path was when it was selected (read without following links).
struct Identity {
  mode_t type = 0;  ///< S_IFMT bits
  uid_t owner = 0;
  dev_t device = 0;
};

/// The identity of `path` itself, or none when it cannot be read.
std::optional<Identity> identity_of(const std::filesystem::path& path);

/// Removes `path` and everything below it on its own file system; true only when
/// it is gone. With `expected`, nothing is removed unless the path still matches it.
bool remove_tree(const std::filesystem::path& path, const std::optional<Identity>& expected = std::nullopt);

/// Size of a tree: regular files' lengths, directories summed, links and the rest 0.
std::uint64_t tree_bytes(const std::filesystem::path& path);

}  // namespace jiv::tree_removal
