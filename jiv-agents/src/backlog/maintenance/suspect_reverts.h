#pragma once
// `backlog maintain --suspect-reverts`: the ideas the maintenance summary's
// drain command deferred that carry evidence of a human decision, listed for the
// operator to rule on. Read-only.

#include <string>
#include <vector>

#include "backlog/maintenance/settings.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::maintenance {

struct SuspectRevert {
  std::string id, title, priority, deferred_at, evidence;
  bool operator==(const SuspectRevert&) const = default;
};

/// The deferral reason the drain command writes: "stale >{digits}d, drained by maintain", then anything.
bool is_drained_reason(const json_text::Json& row);

/// The drained rows with their first evidence label, in graph order.
std::vector<SuspectRevert> suspect_reverts(const std::vector<json_text::Json>& rows,
                                           const std::vector<json_text::Json>& events);

/// Prints the report through `out`; returns the exit code (0).
int run_suspect_reverts(const std::vector<json_text::Json>& rows, const EventsSeam& events, const Out& out);

}  // namespace jiv::backlog::maintenance
