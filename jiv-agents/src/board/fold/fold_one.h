#pragma once
// One team's scope folded over the backlog rows: how many of its nodes stand
// in each status, its open nodes with their claim, worker, sessions and age,
// and how many of them the team owns in the registry's territory view.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::org_fold {

/// The live teams' territory: each covered node's owning scope, and the live scopes.
struct Ownership {
  std::map<std::string, std::string> owners;
  std::set<std::string> live_scopes;
};
/// The territory view, or the text of why it is unknown.
using TerritoryView = std::variant<std::string, Ownership>;

/// Status counts as a JSON object: the working statuses first in their fixed
/// order, then any others in byte order; absent statuses are left out.
json_text::Json ordered_counts(const std::map<std::string, std::uint64_t>& counts);

/// The team fold: {"status":"unresolved","reason"} when there is no level or the
/// scope does not compile, else the folded form. `claims` maps node id to its claim.
json_text::Json fold_one(const std::string& scope, std::optional<std::int64_t> level,
                         const std::vector<json_text::Json>& rows,
                         const Result<std::map<std::string, std::string>, std::string>& projects,
                         const std::optional<std::map<std::string, json_text::Json>>& claims, bool claims_read,
                         const TerritoryView& territory, std::uint64_t now);

}  // namespace jiv::org_fold
