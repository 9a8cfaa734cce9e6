#pragma once
// A reader for the plain JSON text this system writes itself, several times
// cheaper than the library's general parser. It gives up (nothing) on anything
// outside its plain subset, and the caller then parses with the library, so a
// value it does return is the one the library would build.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jiv::json_text::internal {

/// The value of `text` when it is plain: ASCII only, no \u escapes, integers of
/// at most 18 digits, numbers with a fraction or an exponent inside the double's
/// range, no repeated object key, at most 64 levels deep; nothing otherwise
/// (including any invalid text).
std::optional<nlohmann::ordered_json> read_plain(std::string_view text);

}  // namespace jiv::json_text::internal
