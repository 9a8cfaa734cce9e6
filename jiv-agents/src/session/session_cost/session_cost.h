#pragma once
// The resident memory of a session's process tree: the session's own process and
// every process below it, in whole MiB. Pure over the process rows the caller
// read, so the top view can hand it whatever census it took.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

namespace jiv::session_cost {

/// One process of the table: its pid, its parent's and its resident size in KiB.
struct ProcRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t rss_kib = 0;
};

/// The position in the root list of the nearest root at or above `pid`: the
/// process itself and at most 63 ancestors are tried, never pid 0 or 1, and a
/// cycle or a missing parent ends the walk with none.
std::optional<std::size_t> root_for(std::uint32_t pid, const std::unordered_map<std::uint32_t, std::uint32_t>& parent_of,
                                    const std::unordered_map<std::uint32_t, std::size_t>& root_index);

/// Each root's tree in MiB (each process cut to whole MiB before it is added),
/// by root pid ascending. A root in the table starts at 0; one gone from it
/// appears only when a process still names it as an ancestor.
std::map<std::uint32_t, std::uint64_t> tree_rss(std::span<const ProcRow> rows, std::span<const std::uint32_t> root_pids);

}  // namespace jiv::session_cost
