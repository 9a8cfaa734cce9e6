#pragma once
// Ordering nodes by head-to-head verdicts: each verdict names a winner and a
// loser, each id scores wins minus losses, and ties fall to priority, then
// creation time, then the id, so the order is total and repeatable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage {

/// What breaks a tie between equal scores; an id without one ranks as (99, "").
struct TieBreak {
  int64_t priority_rank = 99;
  std::string created;
};
using TieBreaks = std::map<std::string, TieBreak>;

/// One record per distinct id (`id`, `wins`, `losses`, `net`), in rank order.
/// Only verdicts between two different ranked ids count.
std::vector<Json> copeland_rank(const std::vector<std::string>& ids, const std::vector<Json>& verdicts,
                                const std::optional<TieBreaks>& ties);

}  // namespace jiv::backlog::triage
