#pragma once
// Where a node stands on the kanban board: its column, or none for a node the
// board does not show, and the project it is grouped under.

#include <map>
#include <optional>
#include <string>

#include "backlog/ready/row_helpers.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::projections {

/// "Done", "In Progress", "Triage", "Now", "Next" or "Later"; none for roadmap
/// items, deferred and superseded nodes.
std::optional<std::string> kanban_column(const json_text::Json& row, const backlog_ready::IdSet& in_progress_epics,
                                         const std::map<std::string, std::string>& effective_priority,
                                         const backlog_ready::RowIndex& index, const backlog_ready::IdSet& progress);

/// As above, over a by-id table of the caller's own rows.
std::optional<std::string> kanban_column(const json_text::Json& row, const backlog_ready::IdSet& in_progress_epics,
                                         const std::map<std::string, std::string>& effective_priority,
                                         const backlog_ready::RowRefs& index, const backlog_ready::IdSet& progress);

/// The row's `project` when it holds more than blanks, as stored; else "(unscoped)".
std::string project_key(const json_text::Json& row);

/// The plain text a projection puts in a line: None, True, False, a string as it
/// is, the number text of the backlog's JSON writer, and arrays and objects as
/// compact standard JSON (separators "," and ":", non-ASCII as UTF-8).
std::string py_str(const json_text::Json& value);

}  // namespace jiv::backlog::projections
