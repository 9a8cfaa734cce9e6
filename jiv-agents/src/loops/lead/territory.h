#pragma once
// What a lead's role scope covers.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::loop_lead {

/// The scope's comma-separated members, trimmed, blanks dropped, a project-map key
/// replaced by what it maps to, sorted and without duplicates.
std::vector<std::string> territory_members(std::string_view scope, const std::map<std::string, std::string>& projects);

}  // namespace jiv::loop_lead
