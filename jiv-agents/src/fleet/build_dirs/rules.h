#pragma once
// The small rules the sweep, the idle-tree reclaim and the live readings are
// built from: which trees live agents occupy, how long each agent has been
// inactive, which idle worktrees hold reclaimable targets, which listing lines
// name a cargo, and which rows the cap pass may remove and in which order.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/build_dirs/guarded_remove.h"
#include "fleet/build_dirs/managed.h"

namespace jiv::truth_probe {
struct TruthProbe;
}

namespace jiv::cargo_build_dirs {

/// True when `dir` holds a CACHEDIR.TAG that is (or leads to) a regular file:
/// cargo's mark on the output it owns.
bool cachedir_tagged(const std::filesystem::path& dir);

/// The tree of one joined entry when a live agent works in it; none otherwise
/// (nodes alone do not occupy a tree).
std::optional<std::filesystem::path> live_holder_tree(std::pair<std::filesystem::path, Holders> entry);

/// For each of `names`, the agent's last activity age in whole seconds from the
/// daemon's answers (negative and non-numbers 0, capped at the largest signed
/// 64-bit value); none when the answers are empty or lack the agent or its age.
std::map<std::string, std::optional<std::int64_t>> activity_ages(
    const std::vector<std::string>& names, const std::map<std::string, truth_probe::TruthProbe>& truth);

/// The worktree and the bytes of its crates' `target` directories that carry
/// CACHEDIR.TAG and have been quiet six hours at `now`; none when no crate has one.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> idle_tree_bytes(const std::filesystem::path& tree,
                                                                               WallTime now);

/// The pid of a `ps -Ao pid=,comm=` line whose program's file name begins with
/// `command`; none for any other or malformed line.
std::optional<std::uint32_t> command_pid(std::string_view line, std::string_view command);

/// Whether row `index` may go to bring the bases under the cap: this system's or
/// a known workspace's, not chosen already, built in by no live cargo, and quiet
/// for at least `min_quiet_secs`.
bool cap_candidate(std::size_t index, const Row& row, const std::vector<std::size_t>& chosen,
                   const std::set<std::filesystem::path>& live, std::uint64_t min_quiet_secs);

/// `candidates` longest quiet first; equal ages keep their order.
std::vector<std::size_t> cap_order(std::vector<std::size_t> candidates, const std::vector<Row>& rows);

/// "{word}:{count}", one item of the sweep's `cap_held` field.
std::string cap_held_item(const std::pair<const std::string, std::uint64_t>& entry);

/// The `cap_held` field: the items of `held` (in word order) joined with ",", or "-".
std::string cap_held_text(const std::map<std::string, std::uint64_t>& held);

}  // namespace jiv::cargo_build_dirs
