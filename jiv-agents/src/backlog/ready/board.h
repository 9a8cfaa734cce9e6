#pragma once
// What the store keeper adds around the ready selection: the board facts a
// board view needs, the date filter of a ready request, the JSON form of a
// dropped node, and the effective verb answer.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backlog/ready/select.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog_ready {

/// The order, underway epics and raised priorities of a board.
struct BoardFacts {
  std::vector<std::string> ids;                           ///< every indexed node, in ready-selection order
  std::set<std::string> underway;                         ///< open epics with work in progress
  std::map<std::string, std::string> effective_priority;  ///< only where it differs from the node's own
};

/// The board facts of the rows; never fails.
BoardFacts board_facts(const std::vector<json_text::Json>& rows, const std::set<std::string>& claimed,
                       std::int64_t now_ms);
/// {"ids", "underway", "effective_priority"}.
json_text::Json board_facts_json(const BoardFacts& facts);

/// Cutoffs on creation and touch times (ms since the epoch) and an optional re-sort.
struct DateFilter {
  std::optional<std::int64_t> created_before, created_after, touched_before, touched_after;
  enum class Sort { created, touched };
  std::optional<Sort> sort;

  /// Removes the rows that fail a cutoff, then sorts the rest when a sort is set.
  void apply(std::vector<json_text::Json>& rows) const;
};

/// The filter of a request's `filter_args`, or the filter error line.
Result<DateFilter, std::string> date_filter_from_params(const json_text::Json& params, std::int64_t now_ms);
/// The filter of its arguments, or the filter error line.
Result<DateFilter, std::string> parse_date_filter(const std::vector<std::string>& args, std::int64_t now_ms);
/// One cutoff: "Nd" days before now, or a stamp; the bare message on error.
Result<std::int64_t, std::string> parse_filter_cutoff(const std::string& value, std::int64_t now_ms);

/// {"id", "filter", "reason"}.
json_text::Json drop_json(const Drop& drop);

/// The `effective_verb` answer {"verb", "note"} of a request, or its error text.
Result<json_text::Json, std::string> serve_effective_verb(const json_text::Json& params);

}  // namespace jiv::backlog_ready
