/*
 * Picks rows out of the graph in two ways and renders each pick as a titled HTML table. Both
 * public functions make a first pass that gathers a set of ids, then a second that keeps pointers
 * to the rows passing their filter, and hand those to one shared renderer that counts, sorts and
 * joins them. The pointers refer to the caller's rows, so these must not move or change during the
 * call.
 */
#include "board/rundown/sections.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "board/rundown/cards.h"

namespace jiv::rundown {

namespace {

constexpr std::array<std::string_view, 5> kOpenStates = {"ready", "design", "blocked", "in_review", "in_progress"};

/// The kept rows as one titled table: count, p1 count and the rows by
/// (priority, title), equal keys in graph order.
std::string section(std::vector<const Json*> kept, std::string_view heading, std::string_view noun,
                    std::string_view caption) {
  if (kept.empty()) return {};
  const auto p1 = std::count_if(kept.begin(), kept.end(), [](const Json* r) { return text_of(*r, "priority") == "p1"; });
  // A row without a text priority sorts as "p2" but is not counted at p1. The comparison is by
  // bytes, so "" comes before "P1", then "p0", "p1" and "p2".
  auto key = [](const Json* r) {
    return std::make_pair(text_of(*r, "priority").value_or("p2"), text_of(*r, "title").value_or(""));
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const Json* a, const Json* b) { return key(a) < key(b); });
  std::string rows;
  for (const Json* r : kept) rows += entry_row(*r);
  return "<h2 class=\"sect\">" + std::string(heading) + "</h2><article class=\"role\"><p class=\"holder\">" +
         std::to_string(kept.size()) + " " + std::string(noun) + ", " + std::to_string(p1) +
         " at p1</p><div class=\"tscroll\"><table><caption>" + std::string(caption) +
         "</caption><thead><tr><th>node</th><th>work</th><th>state</th><th class=\"num\">priority</th></tr></thead>"
         "<tbody>" +
         rows + "</tbody></table></div></article>";
}

}  // namespace

std::string unpromoted_section(const std::vector<Json>& rows,
                               const std::vector<std::optional<std::set<std::string>>>& members) {
  std::set<std::string> covered;
  for (const auto& set : members)
    if (set) covered.insert(set->begin(), set->end());
  std::vector<const Json*> kept;
  for (const Json& row : rows) {
    // The type must match exactly, and a row without an id is looked up as "", so it is kept
    // unless some member set holds "".
    if (text_of(row, "type") == "epic" && !covered.contains(text_of(row, "id").value_or(""))) kept.push_back(&row);
  }
  return section(std::move(kept), "unpromoted epics", "unpromoted", "Unpromoted epics");
}

std::string unassigned_section(const std::vector<Json>& rows) {
  std::set<std::string> parents;
  // Every row counts here whatever its status, so a finished child still keeps its parent out of
  // the section.
  for (const Json& row : rows)
    if (auto p = text_of(row, "parent")) parents.insert(*p);
  std::vector<const Json*> kept;
  for (const Json& row : rows) {
    const auto parent = text_of(row, "parent");
    // A parent that names no existing row still counts as a parent; only a missing or empty one
    // lets the row through.
    if (parent && !parent->empty()) continue;
    const auto status = text_of(row, "status");
    if (!status || std::find(kOpenStates.begin(), kOpenStates.end(), *status) == kOpenStates.end()) continue;
    if (parents.contains(text_of(row, "id").value_or(""))) continue;
    kept.push_back(&row);
  }
  return section(std::move(kept), "Unassigned", "unassigned", "Unassigned");
}

}  // namespace jiv::rundown
