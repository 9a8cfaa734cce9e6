#pragma once
// Who holds or waits at the cargo admission doors right now, for the operator:
// the compile slots the load allows, the queue of each lane, and one row per
// cargo process.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::cargo_builds {

/// One cargo job the admission doors know of: holding slots or waiting in a lane.
struct Job {
  std::string worktree;           ///< the checkout it builds in
  std::vector<std::string> slot;  ///< the slot keys it holds
  std::optional<std::string> lane;  ///< the lane it waits in
  std::int64_t started_ms = 0;    ///< its start, wall-clock ms
  std::uint32_t cargo_pid = 0;
};

/// A lane of the build door: its directory beside the claim file and its label.
struct Lane {
  std::string_view dir, label;
};

/// The lanes in their fixed order.
inline constexpr Lane kLanes[] = {
    {"priority", "priority"}, {"repair", "repair"}, {"prepush", "prepush"}, {"queue", "normal"}, {"full", "full"}};

/// (label, live tickets) for each lane beside the claim file `lock`, in the
/// table's order; the scan drops dead tickets, and a lane that cannot be
/// scanned counts 0.
std::vector<std::pair<std::string, std::size_t>> queue_depths(const std::filesystem::path& lock,
                                                              std::span<const Lane> lanes);

/// The job's row: cargo_pid, state, kind ("gone" when `commands` lacks its pid),
/// lane, slots, secs (0 for a start after `now_ms`), worktree, node, session.
nlohmann::ordered_json job_json(const Job& job, const std::map<std::uint32_t, std::string>& commands,
                                std::int64_t now_ms);

/// "test", "check", "build" or "unknown" for a cargo command line.
std::string cargo_kind(std::string_view command_line);

/// The node id and the session id recorded in the checkout's target-state.md.
std::pair<std::optional<std::string>, std::optional<std::string>> manifest_ids(
    const std::optional<std::filesystem::path>& checkout);

/// "1h02m", "2m05s" or "59s".
std::string duration_cell(std::uint64_t secs);

/// The view for the arguments after `builds`; 0, or 2 for a usage error.
int run(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jiv::cargo_builds
