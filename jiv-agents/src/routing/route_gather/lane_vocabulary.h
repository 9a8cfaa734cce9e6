#pragma once
// The closed set of fields a routing profile's lane table may use, and the one
// checks it drives: which keys of a lane table are not lane fields, and the fold
// of a rung's raw lanes into lane pairs, lane rows and lane field objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::route_gather {

/// The lane fields, and those of them that are carried but take no part in ranking.
struct LaneVocabulary {
  std::vector<std::string> fields;       ///< in document order
  std::vector<std::string> passthrough;  ///< in document order; each is also a field
};

/// The process's vocabulary, built on the first call from the lists the build
/// compiled out of the shipped document (no document is parsed at run time).
const LaneVocabulary& lane_vocabulary();

/// The vocabulary a lane document (TOML with the string lists `fields` and
/// `passthrough`, every passthrough entry also a field) declares, or why it is defective.
Result<LaneVocabulary, std::string> parse_lane_vocabulary(std::string_view toml);

/// The keys of `lane` (an object) that are not lane fields, in the table's own order;
/// exact and case-sensitive. A value that is not an object has none.
std::vector<std::string> unknown_lane_fields(const json_text::Json& lane, const LaneVocabulary& vocabulary);

/// A rung's raw lanes checked against the vocabulary and folded.
struct LaneFold {
  /// (lane label, row name) per raw lane; a table lane's row name is its label.
  std::vector<std::pair<std::string, std::string>> pairs;
  /// Row name to row: one lane row per table lane, then every declared row.
  json_text::Json rows = json_text::Json::object();
  /// Lane label to the lane's field object, one per table lane.
  json_text::Json lanes = json_text::Json::object();
};

/// Folds `raw` (the lanes of the rung `rung_base`) with the declared rows; the
/// error is the first failing lane's "slot=config {label} {message}".
Result<LaneFold, std::string> fold(std::string_view rung_base, const json_text::Json& raw,
                                   const std::vector<std::pair<std::string, json_text::Json>>& declared);

/// "H-H" with 0 <= H <= 23 and start != end: (start, end), which may wrap past midnight.
std::optional<std::pair<uint8_t, uint8_t>> parse_utc_hours(std::string_view text);

/// A node's declared difficulty as "low", "medium" or "high", with the note of a round-up.
std::pair<std::string, std::optional<std::string>> effective_difficulty(const std::optional<std::string>& text);

}  // namespace jiv::route_gather
