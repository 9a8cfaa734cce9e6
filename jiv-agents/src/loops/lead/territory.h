#pragma once
// What a lead's role scope covers.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::loop_lead {

/// The scope's comma-separated members, trimmed, blanks dropped, a project-map key
/// replaced by what it maps to; duplicates merge.
std::set<std::string> canonical_members(std::string_view scope, const std::map<std::string, std::string>& projects);

/// The canonical members as a list in ascending byte order.
std::vector<std::string> territory_members(std::string_view scope, const std::map<std::string, std::string>& projects);

/// The level a scope implies: 0 several projects, 1 one project, 2 epics; none for
/// an empty scope or a mix of projects and epics. An empty map makes every scope 2.
std::optional<uint32_t> derived_scope_level(std::string_view scope, const std::map<std::string, std::string>& projects);

/// True when both scopes have members and they share one.
bool scopes_overlap(std::string_view a, std::string_view b, const std::map<std::string, std::string>& projects);

/// True when the first scope has members and both cover the same ones.
bool same_territory(std::string_view a, std::string_view b, const std::map<std::string, std::string>& projects);

/// Whether a message to scope `b` reaches the team of scope `a`: the same
/// territory, or `a` an epic scope that holds every member of a non-empty `b`.
bool team_answers_to(std::string_view a, std::string_view b, const std::map<std::string, std::string>& projects);

/// Whether two teams contest a territory: teams of different levels only over the
/// same members, any others when they share a member.
bool team_rivals(std::string_view a, std::optional<uint32_t> a_level, std::string_view b,
                 std::optional<uint32_t> b_level, const std::map<std::string, std::string>& projects);

}  // namespace jiv::loop_lead
