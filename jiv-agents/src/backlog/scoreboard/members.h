#pragma once
// How the scoreboards read a member of a request, an entry or a run record:
// a member of another type counts as missing.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::scoreboard::members {

using Json = json_text::Json;

/// The member `key` of an object, or null for anything else.
inline const Json* at(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

inline bool has(const Json& v, std::string_view key) { return at(v, key) != nullptr; }

/// The member as text, or none.
inline std::optional<std::string_view> text(const Json& v, std::string_view key) {
  const Json* m = at(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

/// The member as non-empty text, or none.
inline std::optional<std::string_view> nonempty_text(const Json& v, std::string_view key) {
  auto t = text(v, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

/// A JSON integer that fits a signed 64-bit value; none for floats (7.0 too),
/// booleans, texts and integers above the range.
inline std::optional<std::int64_t> int64_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

/// The unavailable form of an answer: `available` false and its reason.
inline Json unavailable(std::string_view reason) {
  Json out = Json::object();
  out["available"] = false;
  out["reason"] = std::string(reason);
  return out;
}

inline bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
inline bool is_false(const Json* v) { return v && v->is_boolean() && !v->get<bool>(); }

}  // namespace jiv::scoreboard::members
