#pragma once
// The closed set of fields a routing profile's lane table may use, and the one
// check it drives: which keys of a lane table are not lane fields.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::route_gather {

/// The lane fields, and those of them that are carried but take no part in ranking.
struct LaneVocabulary {
  std::vector<std::string> fields;       ///< in document order
  std::vector<std::string> passthrough;  ///< in document order; each is also a field
};

/// The process's vocabulary, parsed from the embedded document on the first call;
/// a defective build stops the program there with an internal-error message.
const LaneVocabulary& lane_vocabulary();

/// The keys of `lane` (an object) that are not lane fields, in the table's own order;
/// exact and case-sensitive. A value that is not an object has none.
std::vector<std::string> unknown_lane_fields(const json_text::Json& lane, const LaneVocabulary& vocabulary);

}  // namespace jiv::route_gather
