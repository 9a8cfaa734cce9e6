#pragma once
// The small questions every reader of the backlog asks of node rows: is a node
// open, what priority it has, which live epic it sits under, what it unblocks,
// whether it hangs under no epic, what instant a stamp names, which project a
// directory belongs to, and whether a ready node has gone stale. All total:
// malformed rows give the negative answers, never an error.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/ready/plan_rung.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog_ready {

/// Node rows by id; a repeated id keeps its last row.
using RowIndex = std::map<std::string, json_text::Json>;
/// As `RowIndex`, each entry the caller's own row rather than a copy, keyed by
/// a view of that row's id: the rows must outlive it, unmoved.
using RowRefs = std::map<std::string_view, const json_text::Json*, std::less<>>;
/// The by-id table of the rows that are objects with a string `id`, the later
/// row of a repeated id kept.
RowRefs index_rows(const std::vector<json_text::Json>& rows);
/// Node ids, ordered.
using IdSet = std::set<std::string>;

/// The member `key` of an object row, else null: looked for first where the
/// same key was last found, as the rows of one query hold their members in one order.
const json_text::Json* row_member(const json_text::Json& row, std::string_view key);
/// Missing and null are false, a number is true unless zero (NaN is true),
/// text, lists and objects are true when not empty.
bool truthy(const json_text::Json* value);
/// `truthy` of the row's member `key`.
bool truthy_at(const json_text::Json& row, std::string_view key);
/// Neither completed nor finally (verifiably) superseded.
bool node_is_open(const json_text::Json& row);
/// The row's "p0" to "p3" as written, else "p2".
std::string priority_name(const json_text::Json& row);
/// Milliseconds since the epoch of an RFC 3339 stamp, a naive UTC date-time or
/// a bare date.
std::optional<std::int64_t> parse_iso_str(std::string_view text);
/// A path cleaned lexically, "~" expanded with HOME.
std::string normalize_cwd(std::string_view path);
/// The project of the row whose directory is `dir`, else of the first row
/// with a project inside it.
std::optional<std::string> detect_project(const std::vector<json_text::Json>& rows, std::string_view dir);
/// The position of the row an exact id or a unique default-prefix short id
/// names, and the ambiguity message when several share the short id.
std::pair<std::optional<std::size_t>, std::optional<std::string>> find_node_index(
    const std::vector<json_text::Json>& rows, std::string_view reference);
/// Every node below `id` through parent links, `id` itself excluded.
IdSet descendants_of(const std::vector<json_text::Json>& rows, std::string_view id);
/// Node ids some row names as its `parent` without being merely contained in
/// it (its `contained_in` the same text).
IdSet container_ids(const std::vector<json_text::Json>& rows);
/// How many open rows list each id in `blocked_by`.
std::map<std::string, std::size_t> dependents_fanout(const std::vector<json_text::Json>& rows);
/// Parents with a child showing progress.
IdSet epics_with_child_progress(const RowIndex& index);
IdSet epics_with_child_progress(const RowRefs& index);
/// The live, well-formed epic directly above the row.
std::optional<json_text::Json> live_epic_for(const json_text::Json& row, const RowIndex& index, const IdSet& progress);
/// As `live_epic_for`, the row in the index itself rather than a copy.
const json_text::Json* live_epic_ref(const json_text::Json& row, const RowIndex& index, const IdSet& progress);
const json_text::Json* live_epic_ref(const json_text::Json& row, const RowRefs& index, const IdSet& progress);
/// The live epics of rows that show progress or are being worked on.
IdSet in_progress_epic_ids(const std::vector<json_text::Json>& rows, const RowIndex& index, const IdSet& progress,
                           const IdSet& worked);
IdSet in_progress_epic_ids(const std::vector<json_text::Json>& rows, const RowRefs& index, const IdSet& progress,
                           const IdSet& worked);
/// Open tasks and features that hang under no epic.
IdSet orphan_ids(const std::vector<json_text::Json>& rows, const RowIndex& index);
IdSet orphan_ids(const std::vector<json_text::Json>& rows, const RowRefs& index);
/// Whether `orphan_ids` would hold `id`: the table's row of that id hangs under no epic.
bool is_orphan(const std::string& id, const RowRefs& index);
/// Whether anything touched the node (sessions, a PR, a lock, an encounter or
/// its plan file) within the last `window_days`.
bool node_has_movement(const json_text::Json& row, std::int64_t now_ms, std::int64_t window_days,
                       PlanReads* reads = nullptr);
/// A ready node past its design stage that has not moved for more than the threshold.
bool is_stale_ready(const json_text::Json& row, std::int64_t now_ms, std::int64_t staleness_days,
                    PlanReads* reads = nullptr);
/// Tagged "premise-question".
bool has_premise_question(const json_text::Json& row);

}  // namespace jiv::backlog_ready
