#pragma once
// The lineup table of the check-in page: the team's work in flight, then its
// queued work "on deck", each row with its title, difficulty, pull request, the
// harness and model doing (or about to do) it, and its status.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin_lineup {

using lead_checkin::Json;

/// The route label ("harness/model") for a difficulty and a priority, or none.
using RouteProbe = std::function<std::optional<std::string>(std::string_view difficulty, std::string_view priority)>;

/// The in-flight rows (the org reading's `rows`) then the queued ids not in
/// flight, each as {"node", "title", "difficulty", "pr", "model", "status"}.
/// `registry` holds the agent entries, none when the registry was unreadable.
std::vector<Json> lineup_rows(const std::vector<Json>& in_flight, const std::vector<std::string>& queue,
                              const Json& board_nodes, const std::optional<std::vector<Json>>& registry,
                              const RouteProbe& route_probe);

/// The table: a heading, its column names, its rule, then the first 25 rows
/// and, past them, a cut line.
std::vector<std::string> render_lineup(const std::vector<Json>& rows);

}  // namespace jiv::lead_checkin_lineup
