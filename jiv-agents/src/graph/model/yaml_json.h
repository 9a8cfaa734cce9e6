#pragma once
// The one reading of YAML text into a JSON value. YAML an outside party can
// write (a plan's front matter, a repository's settings file) can make a few
// bytes of aliases expand into a value of millions of nodes, or an alias can
// name the collection it sits in; the conversion is bounded so that such a
// text is refused instead of expanded.

#include <cstddef>
#include <optional>
#include <string_view>

#include "graph/model/model.h"

namespace jiv::backlog::model {

/// The bounds of one conversion.
struct YamlBounds {
  /// The longest text read; a longer one is refused unparsed.
  std::size_t max_bytes = 64 * 1024;
  /// The most JSON values the conversion builds, every alias counted again for
  /// each place it expands into.
  std::size_t max_nodes = 100'000;
  /// The deepest nesting of lists and objects.
  std::size_t max_depth = 127;
};

/// The JSON value of one YAML document: mappings as objects in key order (a
/// repeated key keeps its first place and its last value), sequences as lists,
/// plain scalars as null, booleans, integers, floats or text, quoted scalars as
/// text. Nothing when the text is malformed, a key is not a scalar, or a bound
/// is passed. An empty document is null.
std::optional<Json> yaml_to_json(std::string_view text, const YamlBounds& bounds = {});

}  // namespace jiv::backlog::model
