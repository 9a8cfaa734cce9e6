#pragma once
// The first members of a row with given keys, found in one walk of its member
// list. A row has some seventy members and the named writes look for a few of
// them on every row of the graph: telling keys apart by length first costs far
// less than comparing each key text.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "graph/store/graph_store.h"

namespace jiv::backlog::writes_internal {

/// The first member of each of `keys` in `row` (an object), null for a missing
/// key or a row that is not an object; the walk stops once all are found.
template <std::size_t N>
std::array<const graph_store::Json*, N> first_members(const graph_store::Json& row,
                                                      const std::array<std::string_view, N>& keys) {
  std::array<const graph_store::Json*, N> found{};
  if (!row.is_object()) return found;
  std::size_t missing = N;
  for (const auto& [key, value] : row.get_ref<const graph_store::Json::object_t&>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (found[i] || key.size() != keys[i].size() || key != keys[i]) continue;
      found[i] = &value;
      --missing;
      break;
    }
    if (missing == 0) break;
  }
  return found;
}

/// The text of a member when it is a string, else null.
inline const std::string* text_of(const graph_store::Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace jiv::backlog::writes_internal
