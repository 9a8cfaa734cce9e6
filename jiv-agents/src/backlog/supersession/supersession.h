#pragma once
// The surfaces a containment or a supersession declares: repository-relative
// paths, compared in one normal form.

#include <string>
#include <string_view>

namespace jiv::backlog::supersession {

/// Trimmed, every backslash turned into "/", one leading "./" dropped.
std::string normalize_surface(std::string_view surface);

}  // namespace jiv::backlog::supersession
