#pragma once
// What a decision row is, as the decide door writes it and every reader of the
// recall store reads it back: the graduation object of a ruling, the index key
// that makes two stored rows one record, the lane a row's authority and time
// put it in, and the stored row a supersession names. Rows here are flat: an
// envelope's `data` with `_event_type` and `ts` set from the envelope.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::decide_door {

using Json = nlohmann::ordered_json;

/// How many characters (code points) of a decision's text and rationale are kept.
inline constexpr std::size_t kDecisionTextChars = 2000;

/// The first `kDecisionTextChars` characters of `text`.
std::string cut_decision_text(std::string_view text);

/// The graduation object of `--graduation` and `--graduation-ref`: guidance
/// without either, else enforced by an artifact, or enforcement owed to a
/// follow-up node; the refusal text when the two do not fit together.
Result<Json, std::string> decide_graduation(const std::optional<std::string>& graduation,
                                            const std::optional<std::string>& reference);

/// The row's identity: its `_event_type` (text, empty kept; else
/// "operator_decision") and its first non-empty `decision_id`, `retraction_id`
/// or `target_decision_id`.
std::pair<std::string, std::string> decision_index_key(const Json& row);

/// "coord", "grant", "law" or "unattributed", from the row's `authority_source`
/// and, for an operator ruling, whether its `ts` falls on or after the cut-over.
std::string decision_lane(const Json& row);

/// The text at `key`, borrowed from the row; empty when absent or not text.
std::string_view decision_row_str(const Json& row, std::string_view key);

/// The stored decision `superseded` (trimmed, any case) names: of the rows
/// other than retractions whose id matches, the greatest (`ts`, `decision_id`),
/// the one read last on a tie; none without a candidate.
const Json* supersession_target(const std::vector<Json>& rows, std::string_view superseded);

}  // namespace jiv::decide_door
