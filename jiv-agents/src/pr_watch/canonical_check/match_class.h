#pragma once
// The whole-text glob match that changed paths and plan surfaces are held against.

#include <string_view>

namespace jiv::sync_canonical {

/// Whether `name` matches the shell-style glob `pattern`, byte by byte: "*" and
/// "?" also match "/", "[...]" classes with "!" and ranges, no escapes.
bool match_class(std::string_view name, std::string_view pattern);

}  // namespace jiv::sync_canonical
