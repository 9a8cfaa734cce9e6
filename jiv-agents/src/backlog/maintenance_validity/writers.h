#pragma once
// The validity leg's JSON text: Python's json.dumps layouts with the two
// switches it needs together, sorted keys and strings left as UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::backlog::validity {

/// Appends the compact (", " and ": ") text of `value`; `sort_keys` orders every
/// object's keys by their bytes, `ascii_only` writes non-ASCII text as \u escapes.
void write_compact(const json_text::Json& value, bool sort_keys, bool ascii_only, std::string& out);

/// Appends `text` as a double-quoted string literal; without `ascii_only` every
/// character from U+007F up is written as its UTF-8 bytes.
void write_py_string(std::string_view text, bool ascii_only, std::string& out);

/// The plain-text form of a value; "None" for no value at all.
std::string py_str(const json_text::Json* value);
std::string py_str(const std::optional<json_text::Json>& value);

/// The title compared for near-duplicates: the plain text of a truthy value,
/// lower-cased, every run outside a-z and 0-9 made one space, trimmed.
std::string normalize_title(const json_text::Json* value);

}  // namespace jiv::backlog::validity
