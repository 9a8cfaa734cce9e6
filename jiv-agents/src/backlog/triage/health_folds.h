#pragma once
// The folds of the canonical journal the health report shows: how `apply`
// has been changing the backlog and how tasks' executors were resolved. Pure
// over the list of events; every event counts, whatever its age.

#include <optional>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage {

/// A copy of an event's payload: `data`, else `payload`, else null (a null
/// `data` still wins); null for a value that is not an object.
json_text::Json event_data(const json_text::Json& event);

/// `triage_metrics`: the `triage_applied` events folded; nothing without one.
std::optional<json_text::Json> fold_triage_health(const std::vector<json_text::Json>& events);

/// `routing`: the `executor_resolved` events folded; nothing without one.
std::optional<json_text::Json> fold_routing_health(const std::vector<json_text::Json>& events);

}  // namespace jiv::backlog::triage
