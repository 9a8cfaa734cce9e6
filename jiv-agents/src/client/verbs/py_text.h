#pragma once
// The Python forms that verbs first written for the outside front end print, so
// that scripts comparing their output see the same text: a string literal as
// repr writes it, a shell word as shlex.quote writes it, JSON with json.dumps'
// separators; and the small argument helpers the client verbs share.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"

namespace jiv::client_verbs {

/// Python's repr of a string: double quotes when it holds a single quote and no
/// double one, else single quotes; \\ \t \n \r and the quote in use escaped, the
/// other C0 and C1 controls and DEL as \xHH, everything else as it is.
std::string py_repr_str(std::string_view s);

/// Python's shlex.quote.
std::string shlex_quote(std::string_view s);

/// One line with ", " and ": " between items; floats in the shortest form that
/// reads back, plain for decimal exponents -5 to 15 (with at least one digit after
/// the point) and d.ddde±X outside them; non-finite numbers as null; strings with
/// the JSON escapes and every character from U+007F as it is.
std::string to_python_json(const json_text::Json& value);

/// The word in double quotes for a usage message, cut to 40 characters and "..."
/// when it is longer. Quotes inside are not escaped.
std::string echo_extra(std::string_view word);

/// The string under `key` of an object, else the empty string.
std::string ev_str(const json_text::Json& value, std::string_view key);

/// An ISO 8601 date-time in UTC: RFC 3339, the same without an offset (read as
/// UTC), "YYYY-MM-DD HH:MM:SS", or a date alone (its midnight); surrounding white
/// space is ignored. None when nothing parses.
std::optional<time_text::Clock::time_point> parse_iso8601(std::string_view text);

/// True when PATH (or "/bin:/usr/bin" without one) holds a regular file of that
/// name with an execute bit; a name with "/" is tested where it points.
bool which_on_path(std::string_view name);
/// The file `which_on_path` finds, as a path an exec can take without a search.
std::optional<std::string> find_on_path(std::string_view name);

/// The ping verb: refuses any non-empty word, else says it is not implemented.
int run_ping(std::span<const std::string> words);

}  // namespace jiv::client_verbs
