#pragma once
// The small readers the session fold and the driver share.

#include <string_view>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::intel::fold_internal {

/// Lines split at line feeds, a carriage return before one dropped; a last
/// line without a line feed counts.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

inline std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

/// The member `key` of an object; none for a missing member or a non-object.
inline const json_text::Json* member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace jiv::intel::fold_internal
