#pragma once
// Giving a team back its predecessor's name and holder when the successor a
// hand-off named never came up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "base/time_text/time_text.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {

/// One pending succession that is (or in a dry run would be) reverted.
struct RevertedSuccession {
  std::string scope;
  std::string successor_name;
  std::string predecessor_name;
  std::optional<std::string> predecessor_session;
  std::string evidence;  ///< "successor row {Status}" or "successor row removed"
};

/// The reverts and the notes on the pending successions left alone.
struct RevertSweep {
  std::vector<RevertedSuccession> reverted;
  std::vector<std::string> notes;
};

/// Reverts the pending successions older than `grace_seconds` whose successor
/// has no live row; with `apply` false nothing is written.
Result<RevertSweep, std::string> revert_stale_pending(const std::filesystem::path& store,
                                                      const std::filesystem::path& registry,
                                                      time_text::Clock::time_point now, int64_t grace_seconds,
                                                      bool apply,
                                                      std::chrono::milliseconds lock_wait = kStoreLockWait);

}  // namespace jiv::team_names
