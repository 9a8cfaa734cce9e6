#pragma once
// Merge freezes: an operator's stop on merges through the authorized-merge door.
// The freeze record is not read yet, so any record there stops every merge:
// nothing merges past a freeze this jiv-agents cannot read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::merge_freeze {

/// The record's place, directly in the agents home.
inline constexpr std::string_view kFreezeFile = "merge-freeze.json";

/// A merge the freeze stops: the door's exit status and its stderr text.
struct Refusal {
  int status = 83;
  std::string text;
};

/// The freeze's answer for a merge of `pr`, read in `home`: none while no
/// record exists there; any record (or a place that cannot be looked at)
/// refuses with status 83, the state being unreadable to this build.
std::optional<Refusal> refusal_in(const std::filesystem::path& home, std::optional<std::uint64_t> pr);

/// As `refusal_in`, in the agents home of the environment.
std::optional<Refusal> refusal(std::optional<std::uint64_t> pr);

/// The freeze operations ("freeze-..."): one JSON text, the error that they
/// are not built.
std::string run_in(const std::filesystem::path& home, std::string_view op, std::string_view payload);

}  // namespace jiv::merge_freeze
