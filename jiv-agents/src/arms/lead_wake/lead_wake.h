#pragma once
// The lead wake arm. A lead journals a check-in beat at least once per
// check-in interval; once a live team's lead has been quiet for the interval
// plus a minute, it is woken, the leads one rung above and its junior leads one
// rung below are told (the operator when nobody sits above), a Codex lead's
// resting provider goal is resumed, and a `lead_wake` receipt is journaled.
// The receipts, not memory, hold the next wake back one interval, so a daemon
// restart never repeats a wake.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "fleet/burn_watch/burn_watch.h"
#include "teams/territory/territory.h"
#include "teams/territory/territory_rows.h"

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::lead_termination {
struct LeadManifest;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::lead_wake {

inline constexpr std::chrono::seconds kPeriod{300};
/// The check-in interval when the configuration gives none that parses.
inline constexpr std::int64_t kDefaultIntervalS = 3300;

/// The pieces of a scope split at ",", each trimmed, the empty ones dropped,
/// in order: the territory's own split.
using territory::scope_members;

/// Territory scope to project, for the level-2 territories with a project;
/// empty when the territories could not be resolved.
std::map<std::string, std::string> junior_projects(
    const Result<std::vector<territory::Territory>, std::string>& territories);

/// The directory of a lead's journals and leads directory: its `project_root`,
/// else the workspace configured for `first_member`, else its `cwd`.
std::filesystem::path journal_root(const state::RegistryEntry& row, const std::optional<std::string>& first_member,
                                   const std::map<std::string, std::string>& workspaces);

/// `lead.checkin_interval` of the configuration that applies to `root`, in seconds.
std::int64_t checkin_interval(const std::filesystem::path& root);

/// One overdue lead and who is told of it.
struct PlanEntry {
  territory::Team team;
  std::vector<territory::Team> seniors;  ///< the live teams one rung up
  std::vector<territory::Team> juniors;  ///< the live teams one rung down under this lead
  std::int64_t idle_secs = 0;
  bool tell_operator = false;  ///< nobody sits above
};

/// The overdue leads in live-team order: a last beat at least the interval
/// plus 60 s old, and no `lead_wake` of the scope within the interval.
std::vector<PlanEntry> plan_wakes(const std::vector<territory::Team>& teams,
                                  const std::map<std::string, std::int64_t>& last_beat,
                                  const std::map<std::string, std::int64_t>& last_wake,
                                  const std::map<std::string, std::string>& juniors_by_scope, std::int64_t now,
                                  std::int64_t interval);

/// What a pass did, for its tick row.
struct Outcome {
  std::string detail;
  std::optional<std::string> skip_reason;
  std::uint64_t acted = 0;
};

/// What a pass reaches outside itself; the defaults are the real ones.
struct Deps {
  std::function<std::int64_t()> now_s;
  burn_watch::CommandRunner run = burn_watch::run_command;
  /// A confirmed operator notice: kind, message, pointer.
  std::function<bool(const std::string&, const std::string&, const std::optional<std::string>&)> notify;
  /// The provider goal resume of a Codex lead, in its root.
  std::function<Result<nlohmann::ordered_json, std::string>(const lead_termination::LeadManifest&,
                                                    const std::filesystem::path&)>
      resume_goal;
};

/// The running system's.
Deps live_deps();

/// One pass over the agents home with configuration from `root`; the error
/// when the live teams cannot be read.
Result<Outcome, std::string> run_pass(const std::filesystem::path& agents_home, const std::filesystem::path& root,
                                      const Deps& deps);

/// The arm's body on the blocking pool: one pass and its tick row.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::lead_wake
