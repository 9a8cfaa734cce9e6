#pragma once
// The evals trend readings of the baseline history.

#include <cstdint>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::evals_trend {

/// The health summary of the history at `history_path` over the last
/// `window_days` days at `now_ms`. Until the history is read here it is the
/// summary of an empty history: `row_count` 0 and nothing else. It never says
/// on its own that the evals never ran, which a reader would take as a fault.
json_text::Json summary_payload(std::string_view history_path, int64_t window_days, int64_t now_ms);

}  // namespace jiv::evals_trend
