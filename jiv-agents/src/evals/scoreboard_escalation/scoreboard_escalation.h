#pragma once
// The escalation scoreboard: backlog nodes delegated by a capability
// escalation against the nodes that stayed, per model, over the last days:
// nodes, merged, merge rate, median hours to merge, median and total spend.

#include <cstdint>
#include <ostream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::scoreboard_escalation {

using Json = json_text::Json;

/// {"view": …, "text": …} of an input object holding the graph's rows
/// ("entries"), the ledger's entries ("rows"), the journals' envelopes
/// ("events"), "since_days" (28) and "now" (the local clock). Its errors: a
/// "now" that does not read as a time, and a window that leaves the calendar.
Result<Json, std::string> view(const Json& input);

/// The view over this machine's state: the project's and the base directory's
/// event journals, the base directory's `ledger.json` and its graph, the base
/// directory being the agents home's parent. Prints the view's JSON or its
/// text; 0, 1 when the graph cannot be read, 2 for a window under one day.
int run_escalation_view(std::int64_t since_days, bool json, std::ostream& out, std::ostream& err);
int run_escalation_view(std::int64_t since_days, bool json);

}  // namespace jiv::scoreboard_escalation
