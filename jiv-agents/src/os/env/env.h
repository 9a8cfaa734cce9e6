#pragma once
// The one reader of the process environment. Every read goes through here so that
// the variables the programs honour can be found in one grep, and every call reads
// the environment afresh (tests and the programs change it while running).

#include <optional>
#include <string>
#include <vector>

namespace jiv::env {

/// The variable's value when it is set (even empty).
std::optional<std::string> var(const char* name);

/// The variable's value when it is set and not empty.
std::optional<std::string> nonempty(const char* name);

/// True when the variable is set, even to the empty text.
bool is_set(const char* name);

/// The variable's value split at ":", empty parts dropped; empty when unset.
std::vector<std::string> colon_list(const char* name);

}  // namespace jiv::env
