#pragma once
// The Python forms that verbs first written for the outside front end print, so
// that scripts comparing their output see the same text: a string literal as
// repr writes it, a shell word as shlex.quote writes it, JSON with json.dumps'
// separators; and the small argument helpers the client verbs share.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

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

}  // namespace jiv::client_verbs
