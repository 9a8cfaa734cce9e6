#pragma once
// Merge authority as the stop decision reads it: the command an attended operator
// runs to grant merge authority for one PR head, and the PR holding the merge
// slot of a base branch. No merge slot is claimed by anything yet, so no PR ever
// holds one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::merge_grant {

/// "jiv backlog decide 'merge-grant:{slug}#{pr}@{head}' 'merge authorized for this head' --authority operator".
std::string attended_grant_command(std::string_view slug, std::int64_t pr, std::string_view head);

}  // namespace jiv::merge_grant

namespace jiv::merge_slot {

/// The PR recorded as holder of the base's merge slot; none while no slot is claimed.
std::optional<std::int64_t> slot_holder_read(const std::filesystem::path& cwd, std::string_view base_ref);

}  // namespace jiv::merge_slot
