#pragma once
// What a complete maintenance pass leaves: its history entry and, with --json,
// its receipt, each a JSON object with its keys in a fixed order.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "backlog/maintenance/application.h"
#include "backlog/maintenance/detectors.h"
#include "backlog/maintenance_validity/sweep.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::maintenance {

/// Everything the legs of one pass found, and what its write did.
struct PassResults {
  std::vector<RescopeFix> rescope;
  std::vector<std::string> temp_leaks;
  std::vector<PrUrlFix> pr_resolvable, pr_unresolvable;
  std::vector<HarnessMismatch> twins, shape_fixes;
  std::vector<std::vector<std::string>> dup_groups;
  std::vector<SharedPlanCost> shared_plan_costs;
  std::vector<RollupCandidate> rollups;
  std::vector<Stale> stale_ideas;
  std::vector<Stale> stale_ready;  ///< as the cap kept them
  std::size_t stale_ready_truncated = 0;
  NowOverflow now_overflow;
  std::vector<FailureDefer> failure_defers;  ///< as the cap kept them
  std::size_t failure_defers_truncated = 0;
  Applied applied;
  std::optional<validity::SweepResult> validity;
};

json_text::Json history_entry(const PassResults& r, bool apply, double duration_s);
json_text::Json receipt(const PassResults& r, bool apply, double duration_s);

}  // namespace jiv::backlog::maintenance
