#pragma once
// A predicate of the front door that other surfaces call: whether a label is a
// valid agent label. Whether a provider's key can be found is harness/provider's.

#include <string>

namespace jiv::front::door {

namespace registry_label {

/// 1 to 64 bytes, each an ASCII letter, digit, "-", "_" or an apostrophe, and no
/// apostrophe first.
bool valid_agent_label(const std::string& label);

}  // namespace registry_label

}  // namespace jiv::front::door
