#pragma once
// The sweep of the managed build bases of one checkout: every build directory
// classed by live cargo, recent writes, its owner and its age; the orphaned and
// old ones removed, then the longest-quiet ones while the bases hold more than
// half the volume's free space (at most 24 GiB). A dry run removes nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/build_dirs/guarded_remove.h"

namespace jiv::cargo_build_dirs {

/// What one sweep did, with every line it printed (the summary last).
struct SweepReport {
  std::vector<std::string> lines;
  std::optional<std::string> orphan_lane_error;
  std::uint64_t bases = 0, rows = 0, trees_resolved = 0, orphans = 0, reaped = 0;
  std::uint64_t reclaimed_bytes = 0, reclaimable_bytes = 0, after_bytes = 0, effective_cap_bytes = 0;
  std::uint64_t before_bytes = 0, shards_removed = 0;
  std::map<std::string, std::uint64_t> cap_held;
  bool cap_exceeded = false;
};

/// The cap of the bases for `free_bytes` free on the volume: half of it, at
/// least 1 byte and at most 24 GiB; 24 GiB when unknown.
std::uint64_t cap_for_free(std::optional<std::uint64_t> free_bytes);

/// The free bytes of the volume of `root`: the operator's JIV_CARGO_FREE_BYTES
/// when set (digits, one leading "+"), else `df -k`; none when neither reads.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& root);

/// Sweeps the bases of `root` at `now`, removing only under `apply`; prints each
/// line on stdout as it goes.
SweepReport sweep(const std::filesystem::path& root, bool apply, WallTime now);

}  // namespace jiv::cargo_build_dirs
