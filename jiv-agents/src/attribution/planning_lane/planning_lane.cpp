/*
 * Decides whether a session did planning work and which of its nodes still keeps it unfinished.
 * signals first needs a planning phase or a "bp" dispatch name, and only then gathers the
 * session's node pairs, ended records and plans. unfinished walks a list of such pairs and returns
 * the first one without enough evidence of progress. Neither calls the other: the caller passes
 * the pairs on and chooses which ids count as settled or vouched.
 */
#include "attribution/planning_lane/planning_lane.h"

#include <algorithm>

#include "registry/identity/naming.h"

namespace jiv::planning_lane {
namespace {

// A status found neither here nor in is_parked, such as "design", "blocked" or an empty one,
// counts as not moved forward and keeps the session unfinished.
bool is_forward(std::string_view status) {
  return status == "done" || status == "ready" || status == "shipped" || status == "in_review" ||
         status == "in_progress";
}

bool is_parked(std::string_view status) { return status == "superseded" || status == "deferred"; }

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class Map>
std::vector<std::string> listed(const Map& map, const std::string& key) {
  // A session without an entry gives an empty list. The values come from a std::set, so the ids
  // are sorted and free of duplicates.
  auto it = map.find(key);
  if (it == map.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace

std::optional<PlanningSignals> signals(const graph_store::SessionIndex& index, const SessionRecords& records,
                                       std::string_view session_id, std::string_view agent_name) {
  // Fully lower-cased, also for "ses_" ids, which the session index keeps in
  // their case: such an id with capitals finds no pairs there.
  const std::string key = ascii_lower(session_id);
  bool planning = false;
  if (auto it = records.phases.find(key); it != records.phases.end())
    planning = std::any_of(it->second.begin(), it->second.end(),
                           [](const std::string& p) { return p == "think" || p == "blueprint"; });
  // The dispatch name is parsed only when the recorded phases do not already show planning.
  if (!planning) {
    auto parsed = naming::parse_dispatch_agent_name(agent_name);
    planning = parsed && parsed->verb == "bp";
  }
  if (!planning) return std::nullopt;
  PlanningSignals out;
  if (auto it = index.find(key); it != index.end()) out.nodes = it->second;
  out.ended = listed(records.ended, key);
  out.plans = listed(records.plans, key);
  return out;
}

std::optional<std::pair<std::string, std::string>> unfinished(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<std::string>& settled,
    const std::vector<std::string>& vouched, bool release) {
  if (release) return std::nullopt;
  for (const auto& pair : pairs) {
    const auto& [id, status] = pair;
    // Parked nodes are passed over before any evidence is asked for, so they need neither settling
    // nor vouching.
    if (is_parked(status)) continue;
    // Settling waives the vouching entry, not the forward status: "ready" is enough for a settled
    // node, "ready" with neither list is not, and "blocked" fails whatever the lists say.
    bool done = contains(settled, id) ? is_forward(status) : is_forward(status) && contains(vouched, id);
    if (!done) return pair;
  }
  return std::nullopt;
}

}  // namespace jiv::planning_lane
