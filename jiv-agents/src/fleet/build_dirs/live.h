#pragma once
// Who still uses build output: the worktrees git registers, the working
// directories of live cargo processes, the build directories they build in, and
// the trees an agent session still holds by the registry and the Claude listing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}

namespace jiv::cargo_build_dirs {

/// The refusal when the Claude listing is unknown or carries a warning.
inline constexpr std::string_view kRosterUnread = "roster-unread";
/// The refusal when an unfinished Claude agent has no working directory.
inline constexpr std::string_view kRosterRowUnplaced = "roster-row-unplaced";

/// The worktrees `git worktree list --porcelain` names for `dir`, in its order;
/// `dir` alone when git fails, times out or names none.
std::vector<std::filesystem::path> registered_trees(const std::filesystem::path& dir);

/// The pids of the `ps -Ao pid=,comm=` lines whose program's file name begins with `program`.
std::vector<std::uint32_t> matching_command_pids(std::string_view ps_text, std::string_view program);

/// The paths of the "n" lines of `lsof -Fn` output, in order, duplicates kept.
std::vector<std::filesystem::path> read_lsof_cwds(std::string_view lsof_text);

/// The working directories of the live processes of `program` (one `ps`, then one
/// `lsof` for every match together, none when nothing matches); none when either
/// cannot be run. The operator's JIV_TEST_LIVE_CARGO_CWDS (":"-separated) stands
/// in for both.
std::optional<std::vector<std::filesystem::path>> live_cwds(std::string_view program);

/// The canonical build directories of every tree a live cargo runs in, under
/// `base` and cargo's own setting; none when the live set or an answer is unknown.
std::optional<std::set<std::filesystem::path>> live_shards(const std::vector<std::filesystem::path>& trees,
                                                           const std::filesystem::path& base);

/// The canonical trees an agent session holds: a registry row that has not ended,
/// or a Claude agent that is not finished, or finished but quiet for less than
/// `grace_secs` by `quiet` (or not in it); else the refusal word.
std::variant<std::set<std::filesystem::path>, std::string> occupied_trees(
    const std::vector<std::filesystem::path>& trees, const std::vector<state::RegistryEntry>& registry,
    const claude_roster::ClaudeAgentsSnapshot& roster,
    const std::optional<std::map<std::string, std::optional<std::int64_t>>>& quiet, std::int64_t grace_secs);

}  // namespace jiv::cargo_build_dirs
