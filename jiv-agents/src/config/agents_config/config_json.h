#pragma once
// The one conversion of a configuration value into JSON. Tables come out with
// their keys in ascending byte order, since a table keeps its keys sorted.

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::agents_config {

/// What a float that is not finite becomes.
enum class NonFinite {
  null,  ///< JSON has no such number, so it reads as null
  keep,  ///< kept as the float (the writer prints it as null)
};

/// `value` as JSON: texts, integers, floats, booleans, arrays and tables as
/// themselves; a date or time as its TOML text.
json_text::Json to_json(const ConfigValue& value, NonFinite non_finite = NonFinite::null);

}  // namespace jiv::agents_config
