#pragma once
// Field reads over node rows shared by the selection's units: a value that is
// not an object has no fields.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backlog/ready/internal/process_state.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog_ready::fields {

/// The member `key` of an object row, else null. A node row holds some fifty
/// members searched from the first, so the place the key was last found is
/// tried first (the key there is compared: a wrong hint costs one comparison).
inline const json_text::Json* member(const json_text::Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  const auto& members = row.get_ref<const json_text::Json::object_t&>();
  const auto first = members.begin();
  const std::size_t n = members.size();
  // Literals lie a few bytes apart, so their addresses are mixed before they pick a hint.
  internal::MemberHint& hint = internal::t_member_hints[(reinterpret_cast<std::uintptr_t>(key.data()) *
                                                         0x9E3779B97F4A7C15ull) >> (64 - internal::kMemberHintBits)];
  if (hint.key == key.data() && hint.size == key.size() && hint.at < n && first[hint.at].first == key)
    return &first[hint.at].second;
  // Most members looked for are absent, so every member is passed over: its
  // length and first byte are compared before the rest.
  for (std::size_t i = 0; i < n; ++i)
    if (const std::string& k = first[i].first;
        k.size() == key.size() && (key.empty() || (k[0] == key[0] && std::memcmp(k.data(), key.data(), key.size()) == 0))) {
      hint = internal::MemberHint{key.data(), key.size(), i};
      return &first[i].second;
    }
  return nullptr;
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
