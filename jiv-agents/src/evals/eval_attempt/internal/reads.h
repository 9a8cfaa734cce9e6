#pragma once
// What the eval attempt readers share: the line walk of an attempts file and
// the typed reads of a JSON member.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::eval_attempt::internal {

// Lines end at "\n" (a "\r" before it dropped, a last line without one
// counted); each is trimmed, and blank ones are skipped with their numbers used up.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) fn(line, number);
  }
}

/// The member `key` of an object; null for a missing one or a non-object.
inline const json_text::Json* member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

/// A member that is a JSON boolean; anything else is none.
inline std::optional<bool> boolean(const json_text::Json& obj, const char* key) {
  const json_text::Json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

/// A value that is a JSON string; anything else is none.
inline std::optional<std::string> string_of(const json_text::Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace jiv::eval_attempt::internal
