#pragma once
// Member reads of loosely shaped JSON (roster agents, node and session rows,
// transcript lines): a wrong type reads as absent.

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::backlog::worked::detail {

inline const json_text::Json* member(const json_text::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

inline const std::string* string_at(const json_text::Json& o, const char* key) {
  const json_text::Json* v = member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace jiv::backlog::worked::detail
