#pragma once
// The loop-check watches past their expiry with nothing heard since, as the
// check-in's "watch_expiry" reading.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::lead_answers {

/// {"rows": [{"session_id", "overdue_ms"}, ...]} for the environment's agents
/// home, or the failure text of the watch read.
Result<json_text::Json, std::string> overdue_watches_reading();

}  // namespace jiv::lead_answers
