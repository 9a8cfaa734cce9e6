#pragma once
// What the prune step has folded into the store's roll-up table, grouped by type
// and subject from a chosen day on, for the operator's report of what a store
// no longer holds row by row.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store {

/// One group of pruned rows.
struct RollupRow {
  std::string since_day;  ///< the group's earliest roll-up day, "%Y-%m-%d"
  std::string type, subject;
  std::int64_t stored = 0;       ///< rows that were pruned
  std::int64_t occurrences = 0;  ///< the occurrences they stood for
};

/// The groups of roll-up days on or after `since_day`, most occurrences first
/// (then type, subject); none when the store was never pruned. An error is
/// SQLite's own text, with no path in front.
Result<std::vector<RollupRow>, std::string> read_rollup(store_conn::Conn& c, const std::string& since_day);

}  // namespace jiv::event_store
