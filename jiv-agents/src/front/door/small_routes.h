#pragma once
// Two predicates of the front door that other surfaces call: whether a label is
// a valid agent label, and whether a provider's key can be found.

#include <optional>
#include <string>

namespace jiv::front::door {

namespace registry_label {

/// 1 to 64 bytes, each an ASCII letter, digit, "-", "_" or an apostrophe, and no
/// apostrophe first.
bool valid_agent_label(const std::string& label);

}  // namespace registry_label

namespace provider_key {

/// The key: the variable's value when set and not empty, else the first line of the
/// key file ("~" for the home directory) that assigns the variable, with a leading
/// "export " dropped, blanks trimmed and surrounding quotes removed.
std::optional<std::string> resolve_key(const std::string& variable, const std::optional<std::string>& key_file);

/// True when `resolve_key` finds a key; the key itself is not kept.
bool key_present(const std::string& variable, const std::optional<std::string>& key_file);

}  // namespace provider_key

}  // namespace jiv::front::door
