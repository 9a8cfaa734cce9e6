#pragma once
// How the board rules and the read model read a node's members: a value of the
// wrong JSON type counts as missing, never as an error.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::backlog_view::fields {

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

/// The member `key` when it is a string, without a copy.
inline const std::string* text_at(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

inline std::optional<std::string> text(const Json& v, const char* key) { return text_of(member(v, key)); }

inline bool nonempty_text(const Json& v, const char* key) {
  const std::string* s = text_at(v, key);
  return s && !s->empty();
}

/// "status", else "_status"; a present "status" that is not text does not fall back.
inline std::optional<std::string> status_of(const Json& node) {
  if (const Json* s = member(node, "status")) return text_of(s);
  return text_of(member(node, "_status"));
}

/// A number that is a non-negative integer in its JSON form.
inline std::optional<std::uint64_t> count_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace jiv::backlog_view::fields
