#pragma once
// A space directory is named by a slug of its repository's path ("/" written as
// "-"), and a repository's worktrees are what its git lists. The slug is decoded
// by looking at the file system, since a "-" may also belong to a name.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::stale_spaces {

/// The final path component of each "worktree " line of a porcelain worktree
/// listing, in listing order; a path without one (the root) names none.
std::vector<std::string> registered_worktree_names(std::string_view porcelain);

/// The ways to take the next path component off a slug remainder: split at each
/// "-", left first, as the component and the rest still to decode.
std::vector<std::pair<std::string, std::string>> split_candidates(std::string_view rest);

/// What a slug decodes to: the existing directories it can name (none when it
/// names none), or undecided when a probe failed or the probes ran out.
struct Decoded {
  std::vector<std::filesystem::path> paths;
  bool undecided = false;
};

/// Decodes a slug beginning with "-" depth first from "/", trying the split
/// candidates and then the whole remainder as the last component, within
/// `max_probes` directory probes; "." and ".." are never tried.
Decoded decode_slug(std::string_view slug, std::size_t max_probes = 8192);

/// A space's age (whole seconds since the newest change anywhere in its tree)
/// and the bytes of its regular files.
struct Probe {
  std::uint64_t age = 0;
  std::uint64_t bytes = 0;
};

/// The space's probe; nothing when any part of the tree cannot be read, the
/// walk meets its 65,536th entry, or the newest change is later than `now`.
std::optional<Probe> probe_candidate(const std::filesystem::path& path, std::time_t now);

/// The sweep's answer, as the reclaim lane files it.
struct Sweep {
  std::vector<std::filesystem::path> paths;
  std::string note;
  std::uint64_t bytes = 0;
};

/// Removes one candidate tree (links inside removed, never followed); the
/// reclaim lanes pass theirs.
using RemoveTree = std::function<bool(const std::filesystem::path&)>;

/// Finds the spaces under `root` whose repository is gone or whose worktree
/// git no longer lists, untouched for a day; with `apply`, removes them. The
/// answer is the same either way; what cannot be proven stale is kept and counted.
Sweep sweep(const std::filesystem::path& root, bool apply, std::time_t now, const RemoveTree& remove);

}  // namespace jiv::stale_spaces
