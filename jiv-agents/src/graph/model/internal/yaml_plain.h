#pragma once
// The two roads of the YAML reading, apart, so the tests can hold the short
// one to the whole one.

#include <optional>
#include <string_view>

#include "graph/model/yaml_json.h"

namespace jiv::backlog::model::yaml_internal {

/// The value of a text in the plain shape most front matter has (keys at the
/// start of their lines, each with a one-line plain or quoted scalar, or with one
/// level of such keys indented below it, and blank lines), read without the
/// YAML library; nothing for any other text, which the whole reading takes.
/// Where it answers, it answers what `whole_yaml_to_json` answers.
std::optional<Json> plain_mapping_to_json(std::string_view text, const YamlBounds& bounds);

/// The reading through the YAML library, for any text.
std::optional<Json> whole_yaml_to_json(std::string_view text, const YamlBounds& bounds);

}  // namespace jiv::backlog::model::yaml_internal
