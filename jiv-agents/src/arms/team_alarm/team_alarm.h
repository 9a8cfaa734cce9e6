#pragma once
// The team alarm. A team can stand on a lead manifest with no live lead while
// its ready nodes wait for a worker nobody will send; the first pass that sees
// it starts a clock in the operator notice store, and 30 minutes later the arm
// watch gets a finding that says how to respawn the lead. It only notifies: it
// gates no dispatch and takes over no team.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "loops/stuck_work/stuck_work.h"

namespace jiv::team_alarm {

using json_text::Json;

/// How long a team may stand empty before it is a finding.
inline constexpr std::uint64_t kGraceSecs = 1800;

/// The org read's bound: 30 s scaled by half the load per processor, whole
/// seconds, between 30 and 150; 30 when the load is unknown.
std::uint64_t org_deadline_s(std::optional<double> load_1m, unsigned processors);

/// The bound on this machine now.
std::uint64_t org_deadline_s();

/// `jiv agents org --nodes` in `root` under `deadline_s`, parsed; the errors
/// name the time-out, a kill at the bound, the failed read's cause or the
/// parse failure.
Result<Json, std::string> read_org_payload_within(const std::filesystem::path& root, std::uint64_t deadline_s);

/// The org read under this machine's load-scaled bound.
Result<Json, std::string> read_org_payload(const std::filesystem::path& root);

/// The findings of one pass and the notes of the teams still in their grace,
/// joined with "; ".
struct Evaluation {
  std::vector<stuck_work::Finding> findings;
  std::string note;
};

/// One pass over the org payload: each manifest-only team with unclaimed
/// ready nodes keeps (or starts) its clock and is a finding past the grace;
/// every other team, and every team no longer listed, loses its clock.
Result<Evaluation, std::string> evaluate(const Json& payload, const std::filesystem::path& store, std::uint64_t now);

/// The finding of a team empty for `empty_age_s` since `since`.
stuck_work::Finding empty_team_finding(const Json& team, const std::string& scope, std::uint64_t empty_age_s,
                                       std::uint64_t threshold_minutes, std::uint64_t since,
                                       const std::vector<std::string>& unclaimed);

/// A scope fold's `reason`, when it is a string.
std::optional<std::string> s_str(const Json& fold);

}  // namespace jiv::team_alarm
