#pragma once
// The escalation scoreboard: backlog nodes delegated by a capability
// escalation against the nodes that stayed, per model, over the last days:
// nodes, merged, merge rate, median hours to merge, median and total spend.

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

}  // namespace jiv::scoreboard_escalation
