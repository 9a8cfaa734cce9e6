#pragma once
// How the mux reads the paths an operator writes into account records.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::connections_view {

/// "~" alone becomes `home`, "~/rest" becomes `home` with `rest` appended as path
/// components; anything else, and everything when there is no home, is returned as
/// given. The home is shown with ill-formed UTF-8 replaced.
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home);

}  // namespace jiv::connections_view
