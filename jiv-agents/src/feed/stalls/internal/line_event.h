#pragma once
// One journal line as the verb takes it: the canonical text that tells events
// apart and the event's row. A line of the plain shape is read in one pass
// over its text, without building its tree; any line that reader refuses (a
// float or -0, a repeated or escaped key, invalid UTF-8, deep nesting, a line
// that is not an object) is read whole. Both roads give the same answer.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/top_fields.h"
#include "feed/stalls/stalls.h"

namespace jiv::stalls::internal {

/// UTC "%Y-%m-%d" of a time.
std::string day_of(time_text::Clock::time_point t);

/// Reads `line` in one pass with `doc` into `canonical` (replaced) and `row`
/// (a fresh one, left so when false); false when the line must be read whole. `known_utf8`: the line is
/// already known to be UTF-8.
bool read_plain(std::string_view line, json_text::PlainDoc& doc, bool known_utf8, std::string& canonical, Row& row);

/// Reads `line` whole into `canonical` (replaced) and the row; false when it
/// is not a JSON object.
bool read_whole(std::string_view line, std::string& canonical, Row& row);

/// The one-pass road where it takes the line, else the whole parse.
bool read_line(std::string_view line, json_text::PlainDoc& doc, bool known_utf8, std::string& canonical, Row& row);

}  // namespace jiv::stalls::internal
