#pragma once
// The TOML side of the listing: flattening a parsed table into dotted keys and
// the text of one value. Only the listing and its tests include the TOML header.
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "install/config_defaults/config_defaults.h"

namespace jiv::config_defaults {

/// Adds every leaf of `table` to `out` under "{prefix}.{key}" (tables recurse;
/// an empty table leaves nothing; a later equal key replaces an earlier one).
void flatten(const toml::table& table, const std::optional<std::string>& prefix, FlatMap& out);

/// The listing's text of a value: 8.0 as 8, arrays joined by ",", tables empty.
std::string render(const toml::node& value);

/// The copied value of a node.
Value value_of(const toml::node& value);

}  // namespace jiv::config_defaults
