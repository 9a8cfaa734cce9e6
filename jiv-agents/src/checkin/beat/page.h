#pragma once
// The check-in page: the ordered text lines that tell the lead, in one screen,
// what this beat's readings found. Rendering reads only its inputs (and the
// clock, for the age of stale CI runs); what happens to the lines is the verb's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// What the lineup under the org section is built from, as the verb gathered it.
struct LineupInput {
  /// Why the inputs could not be gathered (the graph read failed); no table then.
  std::optional<std::string> failure;
  /// Gathered with one part missing (the registry load failed): its text, shown
  /// above the table.
  std::optional<std::string> partial;
  /// The board's nodes (the graph rows): `id`, `title`, `difficulty`, `pr_number`, `priority`.
  Json board_nodes = Json::array();
  /// The lead's queued node ids, in queue order.
  std::vector<std::string> queue;
  /// The registry's agent entries; absent when the registry could not be loaded.
  std::optional<std::vector<Json>> registry;
  /// The route label ("harness/model") for a difficulty and a priority, or nothing.
  std::function<std::optional<std::string>(std::string_view, std::string_view)> route_probe;
};

/// Everything one page is rendered from.
struct PageInput {
  std::string_view scope;
  const std::vector<Reading>& readings;
  const Json& data;              ///< the beat's check-in data
  const Json* previous_row;      ///< the scope's previous `lead_checkin` row, or null
  std::string_view note;         ///< the previous-row lookup's note; empty when a row was found
  std::string_view change;       ///< the change text chosen for the beat's row
  const LineupInput& lineup;
};

/// The page lines, in page order; never fails and changes none of its inputs.
std::vector<std::string> render_lines_with(const PageInput& in);

/// The epics line of the org section from the org reading's value.
std::string epic_line(const Json& org_value);

namespace prompt_parked {
/// The `line` texts of the first prompt-parked reading's rows, or its failure line.
std::vector<std::string> lines(const std::vector<Reading>& readings);
}  // namespace prompt_parked

}  // namespace jiv::lead_checkin
