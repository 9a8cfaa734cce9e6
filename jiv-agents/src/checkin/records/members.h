#pragma once
// The member reads every part of a beat makes on the JSON values it is handed,
// whose shape is never guaranteed: each answers nothing rather than throwing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::lead_checkin {

/// The member `key` of an object, or null for a missing member or a non-object.
inline const json_text::Json* member_of(const json_text::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

/// The member, or a JSON null for a missing member or a non-object.
inline const json_text::Json& member_ref(const json_text::Json& value, std::string_view key) {
  static const json_text::Json kNull;
  const json_text::Json* v = member_of(value, key);
  return v != nullptr ? *v : kNull;
}

/// The member when it is a string.
inline const std::string* text_member(const json_text::Json& value, std::string_view key) {
  const json_text::Json* v = member_of(value, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

/// A copy of the member, or JSON null.
inline json_text::Json member_or_null(const json_text::Json& value, std::string_view key) {
  const json_text::Json* v = member_of(value, key);
  return v != nullptr ? *v : json_text::Json(nullptr);
}

/// The member when it is a non-negative integer.
inline std::optional<std::uint64_t> count_member(const json_text::Json& value, std::string_view key) {
  const json_text::Json* v = member_of(value, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

/// Whether a value is the JSON `true` (a text that spells it is not).
inline bool is_true(const json_text::Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace jiv::lead_checkin
