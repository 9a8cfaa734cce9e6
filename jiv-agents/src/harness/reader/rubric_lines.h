#pragma once
// What the dry and live rubrics share: the ten lines with their markers, the
// lines an earlier failure blocks, the CLEANUP line, and the reads of the agent
// listing that find a registry row inside the isolated root.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/reader/isolated_root.h"
#include "harness/reader/records.h"

namespace jiv::harness_reader {

/// One rubric line's name and the positive evidence a pass must show.
struct RubricEntry {
  std::string_view line;
  std::string_view marker;
};

/// The ten lines in report order.
extern const std::array<RubricEntry, 10> kRubric;

/// The marker of a rubric line by name; empty for a name outside the table.
std::string_view rubric_marker(std::string_view line);

/// Appends IDENTITY, CLAIM, MAIL BOTH WAYS, VIEW and SURVIVE as skip lines "blocked by {cause}".
void append_blocked(std::vector<LineVerdict>& lines, std::string_view cause);

/// Removes the agent in the root and passes when the registry no longer lists it.
LineVerdict cleanup_line(const IsolatedRoot& root, std::string_view agent);

/// The rows of an `agents list --json` text: a bare array, or the `rows` or
/// `agents` array of an object; none for anything else.
std::optional<std::vector<Json>> rows_array(std::string_view text);

/// Whether the registry inside the root lists a row named `agent`.
bool registry_row_name_in(const IsolatedRoot& root, std::string_view agent);

/// The string field `field` of the first row named `agent` in a list output; empty otherwise.
std::string row_field(std::string_view list_output, std::string_view agent, std::string_view field);

}  // namespace jiv::harness_reader
