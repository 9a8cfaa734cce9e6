#pragma once
// A lead's new label carried to the live team it leads: the team takes the new
// name when its record names the lead (or no one) as holder, so a team and its
// lead never go by different names.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {

/// A team rename: the former and the new team name, both in display form.
struct TeamRenamed {
  std::string from;
  std::string to;
};

/// The team that follows `session`'s rename to `new_name`: none when the
/// session leads no live team that it may rename, the pair, or a refusal.
/// With `apply` off nothing is written; with it on the team record takes the
/// name under the store's lock (checked again there) and the history gains the
/// former and the new name as bound.
Result<std::optional<TeamRenamed>, std::string> rename_team(const std::filesystem::path& store,
                                                             const std::filesystem::path& registry,
                                                             const std::string& session, const std::string& new_name,
                                                             bool apply,
                                                             std::chrono::milliseconds lock_wait = kStoreLockWait);

}  // namespace jiv::team_names
