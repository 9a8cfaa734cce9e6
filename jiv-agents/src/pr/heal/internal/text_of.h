#pragma once
// The few readers of JSON rows and text every heal unit uses.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::heal::internal {

/// The label every program heal runs is reported under.
inline constexpr std::string_view kLabel = "pr-heal";

/// A text member of an object row; empty when missing or not text.
inline std::string text_at(const json_text::Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// ASCII lower case.
inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

/// The lines of a text split at "\n"; an empty text is no line, a trailing line end no extra line.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(at));
      break;
    }
    out.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace jiv::heal::internal
