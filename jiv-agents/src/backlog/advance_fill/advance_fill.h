#pragma once
// Planning parallel lanes: which ready nodes could start now, which are being
// worked, which domains are busy in live lanes, whether one candidate fits beside
// the live work; the lane fill that chooses (and with a claim, holds a slot for)
// nodes that collide neither with live work nor with each other; and the schedule
// shadow that reports how a small parallel schedule would treat the frontier.
// Only the fill's lane slot claims are ever written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backlog/collision/plan_collisions.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "claims/lanes/lanes.h"

namespace jiv::backlog::advance_fill {

using Json = json_text::Json;
using IdSet = std::set<std::string>;
using Root = std::optional<std::filesystem::path>;

/// The collision bounds both planners pass; only high severity keeps a candidate out.
inline constexpr collision::CollisionThresholds kThresholds{3.0, 0.5, 2.0, 0.25};

/// The nodes the ready selection would offer now, in its order, or "graph unreadable: {}".
Result<std::vector<Json>, std::string> ready_frontier(const std::optional<std::string>& project,
                                                      const std::optional<std::string>& mission,
                                                      const std::filesystem::path& working_root,
                                                      const std::optional<IdSet>& claimed,
                                                      const std::optional<std::map<std::string, std::string>>& held,
                                                      std::int64_t now_ms, std::uint64_t staleness_days);
/// The ids under a live node claim, or "live claim state is unavailable ({})".
Result<IdSet, std::string> claimed_node_ids();
/// The domains of the live lane slots.
Result<IdSet, std::string> live_lane_domains(const Root& claims_root);
/// The rows of the nodes worked now, in a lane or under a node claim.
Result<std::vector<Json>, std::string> live_worked_entries(const Root& claims_root,
                                                           const std::filesystem::path& graph_path);
/// Why the entry cannot run beside the open entries, or none when it fits.
std::optional<std::string> classify_lane_candidate(const Json& entry, const IdSet& live_domains,
                                                   const std::vector<Json>& open_entries,
                                                   const std::filesystem::path& plan_root,
                                                   const collision::CollisionThresholds& thresholds,
                                                   const Root& claims_root);

/// The words of `lane-fill` and `schedule-shadow`.
struct FillArgs {
  std::optional<std::string> project, mission;
  std::uint64_t max = 1;
  bool claim = false, json = false;
};
/// The parsed words, or none for a usage error.
std::optional<FillArgs> parse_fill_args(const std::vector<std::string>& words);

/// {"requested", "filled": 0, "stop": "no-candidate", "excluded": []}.
Json fill_report(std::uint64_t requested);
/// Appends copies of `records` to the report's "excluded".
void push_excluded(Json& report, const std::vector<Json>& records);
/// Up to `max` nodes that collide neither with live work nor with each other, and the report.
Result<std::pair<std::vector<Json>, Json>, std::string> select_lane_fill(std::uint64_t max,
                                                                        const std::optional<std::string>& project,
                                                                        const std::optional<std::string>& mission,
                                                                        bool claim, const Root& claims_root,
                                                                        const std::filesystem::path& working_root);
/// `backlog lane-fill`: the exit code.
int run_lane_fill(const std::vector<std::string>& words);

/// How a parallel schedule of at most two lanes would treat the frontier; never fails.
Json schedule_shadow(std::uint64_t requested_cap, const std::optional<std::string>& project,
                     const std::optional<std::string>& mission, const Root& claims_root,
                     const std::filesystem::path& working_root);
/// `backlog schedule-shadow`: the exit code.
int run_schedule_shadow(const std::vector<std::string>& words);

}  // namespace jiv::backlog::advance_fill
