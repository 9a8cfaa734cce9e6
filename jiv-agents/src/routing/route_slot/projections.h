#pragma once
// The lists the route slot cuts from its inputs for an answer: one agent row's
// live routing-view record, a chain's skipped-lane lines and skip records, and
// the reset times of a lane's capacity record.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::route_slot {

using json_text::Json;

/// Subject to (decision, timestamp, decision id), the last decision per subject.
using DecisionMap = std::map<std::string, std::tuple<std::string, std::string, std::string>>;

/// The live decision recorded for "routing-view:{view_id}": at most one record
/// {subject, decision, ts, decision_id, lifecycle "live"}.
Json view_records(const DecisionMap& decisions, const std::set<std::string>& withdrawn, std::string_view view_id);
/// The chain's string entries that begin with "slot skip ", unchanged.
Json skipped_lane_lines(const Json& chain);
/// The parsed skip records of a chain, {name, reason} each.
Json skip_records(const Json& chain);
/// The numeric reset times under `account` (every one for an empty account), in member order.
std::vector<double> reset_times(const Json& resets, std::string_view account);

}  // namespace jiv::route_slot
