#pragma once
// The JSON text the backlog verbs print: the separators, indentation and ASCII-only
// string escapes of Python's json.dumps, so their output reads the same as the
// front end's did, and the grouped text form of one node.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::backlog::render {

/// Appends the text of `value` to `out`; `level` is the current indentation in
/// spaces (0 at the top). Indented: Python's indent=2 layout; else ", " and ": ".
void write_json(const json_text::Json& value, bool indent, int level, std::string& out);

/// json.dumps(value, indent=2), no trailing newline.
std::string py_json_pretty(const json_text::Json& value);
/// json.dumps(value): separators ", " and ": ".
std::string py_json_compact(const json_text::Json& value);
/// json.dumps(value, sort_keys=True): every object's keys in byte order, at every depth.
std::string py_json_compact_sorted(const json_text::Json& value);

/// Appends `text` as a double-quoted, ASCII-only string literal.
void escape_py_string(std::string_view text, std::string& out);

/// A node's members under their group titles (Identity, Lifecycle, ..., Residual),
/// empty values left out; empty text for a value that is not an object.
std::string render_grouped(const json_text::Json& node);

}  // namespace jiv::backlog::render
