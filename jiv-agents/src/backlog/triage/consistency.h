#pragma once
// How far repeated model proposals agree: per kind of change, the keys every
// completed proposal holds with one value, out of all keys any of them holds.

#include <map>
#include <string>
#include <vector>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage {

/// Node id to the proposed new priority (null when `to` is absent); a later element wins.
std::map<std::string, Json> priority_map(const Json& proposal);
/// The keys one list of a proposal yields by its rule: "dependencies", "defer" or "duplicates".
std::map<std::string, Json> presence_map(const Json& proposal, const std::string& member);
/// `agree`, `total` and `disagreeing` over one map per completed proposal.
Json category_agreement(const std::vector<std::map<std::string, Json>>& maps);
/// The agreement object (`priority`, `dependencies`, `defer`, `duplicates`) of at least one proposal.
Json fold_consistency(const std::vector<Json>& proposals);

}  // namespace jiv::backlog::triage
