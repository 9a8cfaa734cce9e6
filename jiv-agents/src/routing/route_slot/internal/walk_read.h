#pragma once
// Readers of the loosely typed request members the slot walk's legs take: a
// member of the wrong JSON type reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::route_slot::walk_read {

using json_text::Json;

inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::optional<std::string> text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline bool flag(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

/// A non-negative JSON integer; a fraction or a negative number is none.
inline std::optional<uint64_t> count(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

/// The value when it is an object, else one shared empty object.
inline const Json& object(const Json* v) {
  static const Json kEmpty = Json::object();
  return v && v->is_object() ? *v : kEmpty;
}

inline const Json& object(const Json& obj, std::string_view key) { return object(member(obj, key)); }

}  // namespace jiv::route_slot::walk_read
