#pragma once
// The names the system's own arms sign mail with: "jiv/" and the sending arm,
// five older short names mapped onto that form, and the bare product name,
// which names no sender at all.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::system_sender {

/// The canonical name of an older short name; any other name unchanged.
std::string canonical(std::string_view name);

/// True for "jiv", any name starting with "jiv/" and the five short names.
bool is_system_sender(std::string_view name);

/// The refusal of the bare "jiv" as the sender a header is about to carry; none for every other name.
std::optional<std::string> guard_sender(std::string_view name);

}  // namespace jiv::system_sender
