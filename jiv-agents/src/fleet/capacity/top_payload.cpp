#include "fleet/capacity/top_payload.h"

namespace jiv::agents_top {

// The view's rows (workers, lanes, slot claims, long holds) come with the top
// view itself; until then every reader of the payload files this as its cause
// rather than reading an empty fleet.
Result<json_text::Json, std::string> payload(bool include_subagents, bool include_pane_stats) {
  (void)include_subagents;
  (void)include_pane_stats;
  return Err(std::string(kTopNotBuilt));
}

}  // namespace jiv::agents_top
