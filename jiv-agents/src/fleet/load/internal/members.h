#pragma once
// The typed members the fold reads from event data and graph rows: a member of
// another type counts as absent.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::fleet_load::internal {

using Json = json_text::Json;

inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

/// Any JSON number, as a 64-bit float.
inline std::optional<double> number_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

inline std::optional<std::string> text_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace jiv::fleet_load::internal
