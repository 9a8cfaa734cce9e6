#pragma once
// The macro report's patterns over the intake's rows: the leaderboard of
// patterns with their accumulators, a pattern's suspects (the patterns that
// tend to come shortly before it in the same session, scored by lift), one
// leaderboard entry as JSON, and the drill-down into one pattern.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "evals/evals_macro/orderings.h"
#include "evals/evals_macro/rows.h"

namespace jiv::evals_macro {

/// How many suspects a pattern lists, and how many hits a drill-down shows.
inline constexpr std::size_t kMaxSuspects = 3;
inline constexpr std::size_t kDrilldownHits = 5;

/// The leaderboard of the rows' patterns, each with its accumulator.
Leaderboard build_leaderboard(const std::vector<Row>& rows, bool all);

/// How often each pattern key occurs over all rows, sessions or none: the base
/// rates a suspect's lift is measured against; and each row's key, so that
/// scoring many targets over the same rows builds every key once.
struct BaseRates {
  std::uint64_t keyed = 0;  ///< rows that have a pattern key
  std::map<std::string, std::uint64_t, std::less<>> per_key;
  std::vector<const std::string*> key_of;  ///< per row, into per_key; null for none
};
BaseRates base_rates(const std::vector<Row>& rows, bool all);

/// At most three suspect objects ("pattern", "sessions", "count", "lift"),
/// best first, of the pattern `target`: keys found within `window` rows before
/// its hits in at least two sessions.
std::vector<Json> suspects_for_pattern(const std::vector<Row>& rows, const SessionIndex& sessions,
                                       std::string_view target, std::uint64_t window, bool all);
/// The same over the base rates of the rows the index lists, counted already
/// with the `--all` switch.
std::vector<Json> suspects_for_pattern(const SessionIndex& sessions, std::string_view target, std::uint64_t window,
                                       const BaseRates& rates);

/// The leaderboard object of one pattern, its suspects included.
Json entry_json(const std::pair<std::string, EntryAcc>& entry, const std::vector<Row>& rows,
                const SessionIndex& sessions, std::uint64_t window, bool all);
Json entry_json(const std::pair<std::string, EntryAcc>& entry, const SessionIndex& sessions, std::uint64_t window,
                const BaseRates& rates);

/// The drill-down object of `topic`: its newest five hits with the chain of
/// rows that led to each, its counts from the leaderboard (0 when it is not
/// there) and its suspects.
Json drilldown(const std::vector<Row>& rows, const SessionIndex& sessions, const Leaderboard& board,
               std::string_view topic, std::uint64_t window, bool all);

}  // namespace jiv::evals_macro
