#pragma once
// The candidate record the slot walk compares, built from one inventory row, the
// band rank, the three candidate orderings and the row filters of the tier and
// grid legs, the substrate support test and the effort check of a chosen lane.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::route_gather {

/// One candidate, taken from one inventory row.
struct InvRow {
  std::string name;     ///< trimmed
  std::string harness;  ///< trimmed
  std::string model;    ///< trimmed
  std::string band;     ///< trimmed and lower-cased
  std::optional<double> percentile;
  std::optional<double> cost_per_mtok_in;
  std::string effort;  ///< trimmed
  json_text::Json raw;  ///< the row unchanged
};

/// The candidate of one inventory row; texts that are missing or not strings read as empty,
/// and a number given as a string is no number.
InvRow inv_row(const json_text::Json& row);

/// low 0, medium 1, high 2, max 3; any other band has no rank.
std::optional<int> band_rank(std::string_view band);

/// `rows` stably ordered by `objective`: "best-available", "prefer-harness" (with
/// `prefer_harness` first), anything else the cheapest ordering.
std::vector<InvRow> order_candidates(std::vector<InvRow> rows, std::string_view objective,
                                     std::string_view prefer_harness);

/// Rows with a harness and a model, of `provider` when that is not empty after trimming.
std::vector<InvRow> usable_rows(const std::vector<InvRow>& rows, std::string_view provider);
/// Rows whose band rank is at or above `floor` (no floor lets every row through).
std::vector<InvRow> at_or_above(const std::vector<InvRow>& rows, std::optional<int> floor);
/// Rows whose band has a rank below `floor`.
std::vector<InvRow> below_floor(const std::vector<InvRow>& rows, std::optional<int> floor);
/// Rows with a harness and a model whose band rank clears `floor`.
std::vector<InvRow> cleared_rows(const std::vector<InvRow>& rows, std::optional<int> floor);
/// Rows with a harness, a model and an empty band.
std::vector<InvRow> unbanded_rows(const std::vector<InvRow>& rows);

/// Whether `harness` can carry the spawn's substrate ("bg" counts as "thread") and
/// permission mode; `thread_seatable` maps a harness to whether it seats a thread.
bool candidate_supported(std::string_view harness, const std::optional<std::string>& substrate,
                         const std::optional<std::string>& permission_mode, const json_text::Json& thread_seatable);

/// Sets the lane's `effort` when `effort_ok[harness][effort]` is true and notes the
/// decision in the chain as "{leg} effort(...)" or "{leg} effort omitted (...)".
void validated_effort(json_text::Json& lane, std::string_view harness, std::string_view effort,
                      const json_text::Json& effort_ok, json_text::Json& chain, std::string_view leg);

}  // namespace jiv::route_gather
