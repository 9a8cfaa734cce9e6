#pragma once
// Member reads the close and reopen writes share: a string member in place,
// and the first row of an exact id.

#include <string>
#include <string_view>

#include "graph/store/graph_store.h"

namespace jiv::backlog::writes_internal {

/// Walks up a parent chain stop after this many levels, whatever a corrupt store says.
inline constexpr int kMaxChainLevels = 64;
/// Short references name the built-in id form, whatever prefix a repository configures.
inline constexpr std::string_view kBuiltinIdPrefix = "ab-";

/// The string member `key` of an object row, in place; none otherwise.
inline const std::string* text_at(const graph_store::Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

/// The first row whose `id` is the string `id`.
template <typename RowsT>
auto* row_of(RowsT& rows, std::string_view id) {
  using Ptr = decltype(&rows[0]);
  for (auto& r : rows)
    if (const std::string* rid = text_at(r, "id"); rid && *rid == id) return static_cast<Ptr>(&r);
  return static_cast<Ptr>(nullptr);
}

}  // namespace jiv::backlog::writes_internal
