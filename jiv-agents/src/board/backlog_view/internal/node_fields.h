#pragma once
// How the board rules read a node's members: a value of the wrong type counts as missing.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::backlog_view::internal {

using json_text::Json;

inline const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

inline std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

/// "status", else "_status"; a present "status" that is not text does not fall back.
inline std::optional<std::string> status_of(const Json& node) {
  if (const Json* s = member(node, "status")) return text_of(s);
  return text_of(member(node, "_status"));
}

}  // namespace jiv::backlog_view::internal
