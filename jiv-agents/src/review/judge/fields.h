#pragma once
// Small readers the judge's parts share: a text cut by characters and a node
// row's string field.

#include <optional>
#include <string>
#include <string_view>

#include "base/text/text.h"
#include "review/judge/judge.h"

namespace jiv::blueprint_judge::detail {

/// The first `n` characters of `s`.
inline std::string cut(std::string_view s, size_t n) { return std::string(text::first_code_points(s, n)); }

/// The member `key` of an object row when it is a string.
inline std::optional<std::string> str_field(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace jiv::blueprint_judge::detail
