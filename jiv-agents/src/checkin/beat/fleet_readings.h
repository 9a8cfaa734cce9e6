#pragma once
// The readings of the lead check-in taken through other views of the system:
// the machine's footprint against the spawn gate with the provider lanes, the
// organisation view with the registry's team anomalies, the scope's undelivered
// mail, and the state root's undocumented entries.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "checkin/records/jiv_verb.h"
#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// One run of `jiv` with its arguments.
using JivRun = std::function<Result<VerbOutput, std::string>(const std::vector<std::string>& args)>;

ValueOrError r_capacity(const JivRun& jiv);
/// `registry` is the agents home's registry path.
ValueOrError r_team(const JivRun& jiv, const std::filesystem::path& registry);
ValueOrError r_drain(const JivRun& jiv, const std::string& scope);
ValueOrError r_state_root_drift();
/// {"attention": [...]}: the arms paused on purpose, the overdue arms and the
/// stuck work of `cwd`; fails only with the stuck-work failure.
ValueOrError r_control_plane(const std::filesystem::path& cwd);
/// {"rows": [...]}: the PR watcher's parked PRs of `cwd`'s repository that are
/// still open, each {key, node, reason_detail, age_hours}.
ValueOrError r_parked(const std::filesystem::path& cwd);

}  // namespace jiv::lead_checkin
