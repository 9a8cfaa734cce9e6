#pragma once
// The lenient member reads every part of the day report shares: a member that
// is absent or of another type reads as nothing.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::day::reads {

inline const json_text::Json* member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::optional<std::string> text_member(const json_text::Json& obj, const char* key) {
  const json_text::Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace jiv::day::reads
