/*
 * Cuts short lists for an answer out of larger inputs, copying entries and leaving the inputs
 * untouched. The lists that are walked here treat a JSON value of the wrong type as holding
 * nothing, so the caller gets an empty list instead of an exception.
 */
#include "routing/route_slot/projections.h"

#include "routing/route_slot/route_slot.h"

namespace jiv::route_slot {

Json view_records(const DecisionMap& decisions, const std::set<std::string>& withdrawn, std::string_view view_id) {
  Json out = Json::array();
  const std::string subject = "routing-view:" + std::string(view_id);
  for (const auto& [subj, entry] : decisions) {
    const auto& [decision, ts, id] = entry;
    // The whole subject is compared, so view "a1" does not pick up "routing-view:a12"; a withdrawn
    // id or an empty decision leaves no record.
    if (subj != subject || withdrawn.contains(id) || decision.empty()) continue;
    out.push_back(Json{{"subject", subj}, {"decision", decision}, {"ts", ts}, {"decision_id", id}, {"lifecycle", "live"}});
  }
  return out;
}

Json skipped_lane_lines(const Json& chain) {
  Json out = Json::array();
  if (!chain.is_array()) return out;
  for (const auto& e : chain)
    if (e.is_string() && e.get_ref<const std::string&>().rfind("slot skip ", 0) == 0) out.push_back(e);
  return out;
}

Json skip_records(const Json& chain) { return lanes_from_chain(chain); }

std::vector<double> reset_times(const Json& resets, std::string_view account) {
  std::vector<double> out;
  if (!resets.is_object()) return out;
  for (auto it = resets.begin(); it != resets.end(); ++it)
    if (it->is_number() && (account.empty() || it.key() == account)) out.push_back(it->get<double>());
  return out;
}

}  // namespace jiv::route_slot
