#pragma once
// The reads of the selection's units over a pass's rows, each member taken
// from the row's record rather than looked for by name. The public forms of
// these functions are these same reads with a reader that has no records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backlog/ready/dispatch_hold.h"
#include "backlog/ready/internal/row_record.h"
#include "backlog/ready/plan_rung.h"
#include "backlog/ready/row_helpers.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog_ready::record_reads {

using row_record::Reader;

/// `priority_name`: the row's "p0" to "p3" as written, else "p2".
std::string_view priority_name(const json_text::Json& row, const Reader& rd);
/// `live_epic_ref` over a table of the rows themselves.
const json_text::Json* live_epic_ref(const json_text::Json& row, const RowRefs& index, const IdSet& progress,
                                     const Reader& rd);
/// `is_orphan`.
bool is_orphan(const std::string& id, const RowRefs& index, const Reader& rd);
/// `is_stale_ready`.
bool is_stale_ready(const json_text::Json& row, std::int64_t now_ms, std::int64_t staleness_days, PlanReads* reads,
                    const Reader& rd);
/// `resolve_plan_probe`.
std::optional<std::string> resolve_plan_probe(const json_text::Json& row, const Reader& rd);
/// `plan_rung`.
std::string_view plan_rung(const json_text::Json& row, PlanReads* reads, const Reader& rd);
/// `dispatch_hold_verdict` with the holds above the node taken from `holds`.
std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(const json_text::Json& row, const RowRefs& index,
                                                                  PlanReads* reads, RowHolds& holds, const Reader& rd);

}  // namespace jiv::backlog_ready::record_reads
