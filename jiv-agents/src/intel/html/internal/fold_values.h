#pragma once
// Reading the fold document by key: a missing key, a value of another type or
// a parent that is no object all read as absent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::intel_html::fold_values {

inline const json_text::Json* member(const json_text::Json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

/// A count: a non-negative JSON integer.
inline std::optional<std::uint64_t> as_count(const json_text::Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace jiv::intel_html::fold_values
