#pragma once
// The JSON form of a harness row, as the capabilities verb prints it.

#include "base/json_text/json_text.h"
#include "harness/capabilities/records.h"

namespace jiv::harness_capabilities {

/// The row as one ordered JSON object, keys in declaration order.
json_text::Json to_json(const HarnessCapabilities& row);

}  // namespace jiv::harness_capabilities
