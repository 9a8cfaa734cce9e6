#pragma once
// One JSON value read from text for records that refuse a key given twice in one
// object and anything but white space after the value. Errors carry the position
// suffix " at line L column C", and readers word their own faults like the JSON
// layer does (found_word).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::json_text {

using Json = nlohmann::ordered_json;

/// A parsed value and the offset just past it (for the position of later faults).
struct StrictParsed {
  Json value;
  size_t end = 0;
};

/// The refusal of a text: the message with its position already appended.
struct StrictError {
  std::string text;

  std::string message() const { return text; }
};

/// Parses exactly one JSON value; duplicate keys and trailing characters are refused.
Result<StrictParsed, StrictError> parse_strict(std::string_view text);

/// " at line L column C" for byte offset `pos` of `text` (lines and columns from 1).
std::string position_suffix(std::string_view text, size_t pos);

/// How a reader's error describes a value: string "x", integer `5`, boolean `true`, null, sequence, map.
std::string found_word(const Json& value);

}  // namespace jiv::json_text
