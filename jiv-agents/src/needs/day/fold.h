#pragma once
// The day fold: the inputs the day verb gathered turned into one day report,
// what happened since the previous boundary and which questions to show first.
// Pure: it reads no files and writes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "needs/day/window.h"

namespace jiv::day {

using Json = json_text::Json;

struct DayInputs {
  std::string kind;  ///< "start" or "end"
  std::string now;   ///< the boundary instant; its offset is the local one
  std::string questions_text;
  std::string decisions_text;
  std::string decisions_path;
  std::vector<Json> graph_rows;
  std::vector<std::pair<std::string, std::string>> journal_texts;  ///< (path, review rows)
  std::vector<std::pair<std::string, std::string>> source_states;  ///< (path, "missing" | "unreadable")
  std::optional<Json> checkin_scan;
  std::string checkins_state = "missing";
  std::string questions_state = "missing";
  std::string questions_path;
};

/// The report, or "invalid --now RFC3339: {now}" / "--kind must be start or end".
Result<Json, std::string> fold_day(const DayInputs& in);

/// The `day_boundary` rows of a questions journal text, in file order.
std::vector<Json> prior_boundaries(std::string_view questions_text);

/// The row with the greatest ts (in milliseconds; unparsable lowest), the later
/// row winning a tie; none for no rows.
const Json* latest_boundary(const std::vector<Json>& rows);

/// Appends the retractions of one journal text, labelled `label` ("decision"
/// or "review"); the window is applied by the caller.
void collect_retractions(std::string_view text, const std::string& label, std::vector<Json>& out);

/// "day-{kind}-{YYYYMMDD}-{byte sum of kind and date, four hex digits}".
std::string boundary_id(const std::string& kind, const Instant& now);

/// Lines as a text reader counts them: 0 for an empty text, a last line
/// without a line feed counted.
std::uint64_t line_count(std::string_view text);

}  // namespace jiv::day
