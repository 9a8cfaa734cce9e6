#pragma once
// Reading a payload by key, where a missing key or a value of another type
// takes the caller's default: the one way every note builder here reads.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::compose::read {

/// The member `key` of an object, or nothing (also for a non-object).
inline const json_text::Json* member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

/// The member when it is text, or nothing.
inline const std::string* text_member(const json_text::Json& obj, const char* key) {
  const json_text::Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

/// Whether the member is the boolean true.
inline bool true_member(const json_text::Json& obj, const char* key) {
  const json_text::Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

/// The member as a signed 64-bit integer, or nothing for any other value.
inline std::optional<std::int64_t> i64_member(const json_text::Json& obj, const char* key) {
  const json_text::Json* v = member(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

/// ASCII letters upper-cased, other bytes kept.
inline std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace jiv::pr_status::compose::read
