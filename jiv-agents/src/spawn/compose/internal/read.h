#pragma once
// Lenient member reads the composition and the overlay resolutions share.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::spawn_compose::internal {

/// The string, or the empty text for any other JSON value.
inline std::string str_or_empty(const json_text::Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

/// The text without leading and trailing Unicode white space.
inline std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

/// The ten known harnesses, in the order refusals list them.
inline constexpr std::string_view kKnownHarnesses[] = {"claude", "codex",        "gemini", "agy",   "opencode",
                                                       "pi",     "cursor-agent", "grok",   "zcode", "jivane"};

/// True when `name` is exactly one of the known harnesses.
inline bool known_harness(std::string_view name) {
  for (auto h : kKnownHarnesses)
    if (h == name) return true;
  return false;
}

}  // namespace jiv::spawn_compose::internal
