#pragma once
// The orderings and accumulators the macro report applies to its rows, its
// pattern leaderboard, a pattern's suspects and a drill-down, and the small
// projections it makes of them. Every sort is stable.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "evals/evals_macro/rows.h"

namespace jiv::evals_macro {

/// The accumulator of one pattern.
struct EntryAcc {
  Json first_seen;  ///< null until the first occurrence, then its time value
  Json last_seen;   ///< the time value of the latest occurrence added
  std::set<std::string> sessions;
  std::set<std::string> nodes;
  std::uint64_t count = 0;
  std::uint64_t unassigned = 0;  ///< occurrences without a session
};

using Leaderboard = std::vector<std::pair<std::string, EntryAcc>>;

/// Dated rows oldest first, then the undated ones in their previous order.
std::vector<Row> ordered(std::vector<Row> rows);

/// The accumulators as pairs in first-insertion order (`labels`), then sorted by
/// sessions and count descending, "termination:" labels first, label ascending.
/// Throws std::logic_error when a listed label has no accumulator.
Leaderboard build_leaderboard(std::map<std::string, EntryAcc> accs, const std::vector<std::string>& labels);

/// Suspect objects by "lift" descending, "sessions" descending, "pattern"
/// ascending (a pattern that is not text first).
std::vector<Json> suspects_for_pattern(std::vector<Json> suspects);

/// (group key, position) pairs, each naming the position-th row index listed
/// under its key in `groups`, with the newest named row first; an undated row
/// counts as the year 1. Throws std::out_of_range for a pair naming no row.
std::vector<std::pair<std::string, std::size_t>> drilldown(
    std::vector<std::pair<std::string, std::size_t>> pairs,
    const std::map<std::string, std::vector<std::size_t>>& groups, const std::vector<Row>& rows);

/// The pattern labels in leaderboard order.
std::vector<std::string> label_list(const Leaderboard& board);

/// "{ts} {type} {label}" of an event row, each member's display text.
std::string row_line(const Json& row);

}  // namespace jiv::evals_macro
