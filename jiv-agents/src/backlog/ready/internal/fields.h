#pragma once
// Field reads over node rows shared by the selection's units: a value that is
// not an object has no fields.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::backlog_ready::fields {

inline const json_text::Json* member(const json_text::Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

/// The field's text when it is a string.
inline const std::string* s_field(const json_text::Json& row, std::string_view key) {
  const json_text::Json* v = member(row, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

inline bool text_is(const json_text::Json& row, std::string_view key, std::string_view want) {
  const std::string* s = s_field(row, key);
  return s && *s == want;
}

/// The row an entry of a by-id table holds, whether a copy or the caller's own.
inline const json_text::Json& row_of(const json_text::Json& row) { return row; }
inline const json_text::Json& row_of(const json_text::Json* row) { return *row; }

/// The entry of `id` in a by-id table, looked up by the view itself where the
/// table's order allows it.
template <class Index>
auto find_row(const Index& index, std::string_view id) {
  if constexpr (requires { typename Index::key_compare::is_transparent; })
    return index.find(id);
  else
    return index.find(std::string(id));
}

/// Whole days from `then_ms` to `now_ms`, rounded toward minus infinity.
inline std::int64_t age_days(std::int64_t now_ms, std::int64_t then_ms) {
  constexpr std::int64_t kDayMs = 86'400'000;
  const std::int64_t d = now_ms - then_ms;
  return d >= 0 ? d / kDayMs : -((-d + kDayMs - 1) / kDayMs);
}

}  // namespace jiv::backlog_ready::fields
