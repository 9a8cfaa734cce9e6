#pragma once
// The reap verb's report. `render_reap` renders one sweep's outcome as one
// compact JSON object, keys in a fixed order, or as text: a header line, one
// line per row of each outcome (held rows with their hold note), the team reap's
// block and a dry run's footer. `render_reap_with_inventory` adds the mux tab
// sweep and a dry run's session census; `render_state_files_reap` renders the
// state-file reap on its own. Nothing here reads or writes anything.

#include <optional>
#include <string>
#include <string_view>

#include "attribution/reap_text/reap_text.h"
#include "gc/inventory/census.h"
#include "gc/sweep/state_reap.h"
#include "gc/sweep/summary.h"

namespace jiv::reap_render {

/// The whole report, ending with a line feed; a dry run's verbs are the "would" forms.
std::string render_reap(const gc_sweep::GcSummary& summary, bool json, bool dry_run);

/// The suffix of a held row's text line: empty without a hold of that id,
/// " [held unmeasured]" without an age, else " [held {age}, {basis}]", with the
/// release command appended when the hold is escalated. The first hold of the id decides.
std::string hold_note(const gc_sweep::GcSummary& summary, std::string_view id);

/// `render_reap`, then (only when `mux` is given) the mux line and, when an
/// inventory is given, its census lines; in JSON the keys "inventory" and "mux"
/// after the report's own.
std::string render_reap_with_inventory(const gc_sweep::GcSummary& summary,
                                       const std::optional<gc_inventory::Inventory>& inventory,
                                       const std::optional<MuxSweep>& mux, bool json, bool dry_run);

/// The state-file reap's report: one JSON object, or a line per family, the
/// totals and, in a dry run, its footer.
std::string render_state_files_reap(const gc_sweep::StateFilesReapSummary& report, bool json);

}  // namespace jiv::reap_render
