#pragma once
// Disarming GitHub's auto-merge of a PR that must not merge now (a hold found
// on a node it delivers): the queue would otherwise merge it behind the hold's back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::merge_hold {

/// How long `gh pr merge N --disable-auto` may run.
inline constexpr std::uint64_t kDisarmSecs = 60;

/// Runs `gh pr merge N --disable-auto` (in `cwd` when given): "issued" on exit
/// 0, "failed: gh exited {code}" (-1 for a signal), "failed: gh timed out after
/// {limit}s", or "failed: {error}" when gh cannot be started.
std::string disarm_automerge(std::uint64_t pr, const std::optional<std::filesystem::path>& cwd = std::nullopt,
                             std::uint64_t limit_secs = kDisarmSecs);

}  // namespace jiv::merge_hold
