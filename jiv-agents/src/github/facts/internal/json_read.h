#pragma once
// The few typed member reads the GitHub fact readers share over answers and
// requests: a member counts only when it has the JSON type asked for.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::pr_status_facts::json_read {

/// The string member `key` of an object; none for another type or no object.
inline std::optional<std::string> text_of(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// The first of `keys` that is a string member.
inline std::optional<std::string> first_text(const json_text::Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto t = text_of(obj, k)) return t;
  return std::nullopt;
}

/// A value that is a non-negative integer (an unsigned 64-bit value), whether it
/// was parsed (unsigned) or built in process (signed).
inline std::optional<std::uint64_t> count_value(const json_text::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

/// A member that is a count (count_value).
inline std::optional<std::uint64_t> count_of(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return count_value(*it);
}

/// ASCII lower case.
inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace jiv::pr_status_facts::json_read
