#pragma once
// The few members the named writes look for on every row of the graph.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "graph/store/graph_store.h"
#include "graph/store/members.h"

namespace jiv::backlog::writes_internal {

/// The first member of each of `keys` in `row`, null for a missing key or a
/// row that is not an object.
template <std::size_t N>
std::array<const graph_store::Json*, N> first_members(const graph_store::Json& row,
                                                      const std::array<std::string_view, N>& keys) {
  if (!row.is_object()) return {};
  return graph_store::find_members(row.get_ref<const graph_store::Json::object_t&>(), keys);
}

/// The text of a member when it is a string, else null.
inline const std::string* text_of(const graph_store::Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace jiv::backlog::writes_internal
