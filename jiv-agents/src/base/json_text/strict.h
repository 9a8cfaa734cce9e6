#pragma once
// One JSON value read from text for records that refuse a key given twice in one
// object and anything but white space after the value. Errors carry the position
// suffix " at line L column C", and readers word their own faults like the JSON
// layer does (found_word).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::json_text {

using Json = nlohmann::ordered_json;

class SaxPolicy;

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

/// Parses exactly one JSON value under a reader's own `policy`, refused as
/// parse_strict refuses; a stop of the policy reads "duplicate field `{repeated}`"
/// (`repeated` is read once the pass is over, so the policy may set it).
Result<StrictParsed, StrictError> parse_with(std::string_view text, SaxPolicy& policy, const std::string& repeated);

/// " at line L column C" for byte offset `pos` of `text` (lines and columns from 1).
std::string position_suffix(std::string_view text, size_t pos);

/// How a reader's error describes a value: string "x", integer `5`, boolean `true`, null, sequence, map.
std::string found_word(const Json& value);

/// A record's text read as a typed reader reads a struct: where each of its
/// parts ends, so that a fault in one is placed at it.
struct RecordText {
  Json value;
  size_t end = 0;                           ///< just past the value
  std::map<std::string, size_t> member_end;  ///< an object's members: just past each one's value
  std::vector<size_t> item_end;             ///< an array's items: just past each
};

/// Parses exactly one JSON value. In an object at the top, a key of `fields`
/// given twice is refused ("duplicate field `k`"); any other key, repeated or
/// not, is kept with its last value, and nothing nested is looked at, so a
/// reader skips it whole.
Result<RecordText, StrictError> read_record(std::string_view text, std::span<const std::string_view> fields);

/// Hands one field's value to a struct reader; the reader's words for a fault.
using TakeField = std::function<Result<void, std::string>(std::size_t field, const Json& value)>;

/// Reads the struct `name` of `fields` from `text` as a typed reader does: an
/// object by its keys (each field at most once, in text order; other keys
/// skipped), or an array of the fields in order; the first `required` fields
/// must be there. Each present field's value goes to `take`; every fault, its
/// own or `take`'s, comes back placed at its line and column.
Result<void, StrictError> read_struct(std::string_view text, std::span<const std::string_view> fields,
                                      std::size_t required, std::string_view name, const TakeField& take);

/// The fault `message` placed at byte offset `pos` of `text`.
StrictError fault_at(std::string_view text, size_t pos, const std::string& message);

/// "invalid type: {found_word}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

/// An unsigned integer of at most `max`; else the typed reader's words naming
/// `expected` ("u32", "u64"): invalid type, or invalid value for a negative or
/// larger integer.
Result<std::uint64_t, std::string> unsigned_field(const Json& value, std::uint64_t max, std::string_view expected);

/// A string; else the invalid type naming "a string".
Result<std::string, std::string> string_field(const Json& value);

}  // namespace jiv::json_text
