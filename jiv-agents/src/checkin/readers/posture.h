#pragma once
// A lead's sandbox posture is fixed for the lead: the sandbox its teamed row
// records against the one the harness last reported from inside the session.

#include <optional>
#include <string>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::lead_checkin::posture {

/// The posture value of one teamed row: mode, sandbox, resolved and baseline
/// sandbox, the observation, and whether the two sandboxes differ.
Json posture_of(const state::RegistryEntry& row);

/// The baseline sandbox: the harness's spelling of `resolved_sandbox` mapped to
/// the row's own, else `sandbox_posture`.
std::optional<std::string> baseline_sandbox(const state::RegistryEntry& row);

/// The posture of the one teamed row among `rows` that carries `session_id`,
/// or why there is no such one row.
ValueOrError reading_of(const std::vector<state::RegistryEntry>& rows, const std::string& session_id);

/// The posture of the calling session's teamed row, or the failure text.
ValueOrError reading();

/// At most one line: the posture, a drift warning, or the failure line.
std::vector<std::string> lines(const std::vector<Reading>& readings);

}  // namespace jiv::lead_checkin::posture
