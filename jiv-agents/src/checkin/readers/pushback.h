#pragma once
// How often the calling lead's routing decisions were overturned: its route
// spans (answered itself or escalated), the asks addressed to it and the
// corrections that overturned one of its routes, from the project's journal.

#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_pushback {

using lead_checkin::Json;

/// The pushback value of the lead the environment names: `session`, `asks`,
/// `routes`, `answered_self`, `escalated`, `overturned` and `score`; or why not.
lead_checkin::ValueOrError reading();

/// The value over stored event envelopes (JSON texts) in store order, for the
/// session `session_id`. A correction counts only against a route stored
/// before it.
Json fold(const std::vector<std::string>& envelopes, std::string_view session_id);

}  // namespace jiv::lead_pushback
