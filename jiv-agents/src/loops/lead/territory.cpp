/*
 * Compares the scopes of leads by the members they cover, after project names have been mapped.
 * Each relation turns its scope strings into sorted lists without duplicates and works on those,
 * so spelling order and repeats make no difference to membership. The implied level is the
 * exception: it is taken from the pieces before duplicates merge. Nothing is kept between calls;
 * the project map is passed in each time.
 */
#include "loops/lead/territory.h"

#include <algorithm>
#include <iterator>

#include "base/text/text.h"
#include "loops/lead/lead_filters.h"

namespace jiv::loop_lead {

namespace {

/// The pieces of a scope in order, mapped, duplicates kept: the level counts them.
std::vector<std::string> mapped_pieces(std::string_view scope, const std::map<std::string, std::string>& projects) {
  return scope_words(scope, projects);
}

// Walks both lists once, stepping past the smaller head, so both must be in ascending order. With
// E1, P1 against P1, P2 it skips E1 and then meets P1 in both.
bool share_member(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j])
      ++i;
    else
      ++j;
  }
  return false;
}

}  // namespace

std::set<std::string> canonical_members(std::string_view scope, const std::map<std::string, std::string>& projects) {
  auto pieces = mapped_pieces(scope, projects);
  return {std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end())};
}

std::vector<std::string> territory_members(std::string_view scope, const std::map<std::string, std::string>& projects) {
  const auto members = canonical_members(scope, projects);
  return {members.begin(), members.end()};
}

std::optional<uint32_t> derived_scope_level(std::string_view scope, const std::map<std::string, std::string>& projects) {
  const auto pieces = mapped_pieces(scope, projects);
  if (pieces.empty()) return std::nullopt;
  if (projects.empty()) return 2u;
  size_t known = 0;
  // The lookup uses the piece after mapping, so a project counts as known only if its mapped name
  // is itself a key.
  for (const auto& p : pieces) known += projects.count(p);
  // A single piece gives 1 or 2, but "P1,P1" is two pieces and goes on to give 0.
  if (pieces.size() == 1) return known ? 1u : 2u;
  if (known == pieces.size()) return 0u;
  if (known == 0) return 2u;
  return std::nullopt;
}

bool scopes_overlap(std::string_view a, std::string_view b, const std::map<std::string, std::string>& projects) {
  const auto ma = territory_members(a, projects), mb = territory_members(b, projects);
  return !ma.empty() && !mb.empty() && share_member(ma, mb);
}

bool same_territory(std::string_view a, std::string_view b, const std::map<std::string, std::string>& projects) {
  const auto ma = territory_members(a, projects);
  // Without the emptiness test two blank scopes would compare equal.
  return !ma.empty() && ma == territory_members(b, projects);
}

bool team_answers_to(std::string_view a, std::string_view b, const std::map<std::string, std::string>& projects) {
  if (same_territory(a, b, projects)) return true;
  const auto mb = territory_members(b, projects);
  // std::includes is true for an empty second range, so an empty `b` has to be turned away first.
  if (mb.empty() || derived_scope_level(a, projects) != std::optional<uint32_t>(2)) return false;
  const auto ma = territory_members(a, projects);
  return std::includes(ma.begin(), ma.end(), mb.begin(), mb.end());
}

bool team_rivals(std::string_view a, std::optional<uint32_t> a_level, std::string_view b,
                 std::optional<uint32_t> b_level, const std::map<std::string, std::string>& projects) {
  const auto ma = territory_members(a, projects), mb = territory_members(b, projects);
  if (ma.empty() || mb.empty()) return false;
  auto d1 = derived_scope_level(a, projects), d2 = derived_scope_level(b, projects);
  // Without a level implied by either scope, the levels the rows declare decide.
  if (!d1 && !d2) d1 = a_level, d2 = b_level;
  if (d1 && d2 && *d1 != *d2) return ma == mb;
  return share_member(ma, mb);
}

}  // namespace jiv::loop_lead
