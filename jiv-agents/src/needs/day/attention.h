#pragma once
// The two pieces of the day report with rules of their own: which open
// questions the operator sees first, and the lead check-ins of the window per
// scope. Pure functions over values the fold already holds.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "needs/day/window.h"

namespace jiv::day {

using Json = json_text::Json;

/// Question id to the greatest (bytewise) ts of the prior boundary rows that
/// featured it.
using FeaturedHistory = std::map<std::string, std::string>;

/// The featured history of prior boundary rows (any order).
FeaturedHistory featured_history(const std::vector<Json>& boundary_rows);

/// An item's "id" when it is text.
std::optional<std::string> id_of(const Json& item);

/// The never-featured items (by ts, then id) and the featured-before items (by
/// the history's ts, then id); items without a text id are in neither.
struct AttentionLists {
  std::vector<const Json*> never_featured;
  std::vector<const Json*> featured_before;
};
AttentionLists attention(const std::vector<Json>& items, const FeaturedHistory& history);

/// Up to five question ids: the first three items, then the attention lists,
/// then every other item in order.
std::vector<std::string> featured(const std::vector<Json>& items, const FeaturedHistory& history);

/// The question of the first featured item, cut to 80 characters; empty when
/// nothing is featured.
std::string first_ask(const std::vector<Json>& items, const std::vector<std::string>& featured_ids);

/// {"state", "rejected", "scopes"}: the check-ins of `scan` inside `window`,
/// counted per scope (byte order) with the change of the latest one.
Json checkin_summary(const std::optional<Json>& scan, const std::string& checkins_state, const Window& window);

}  // namespace jiv::day
