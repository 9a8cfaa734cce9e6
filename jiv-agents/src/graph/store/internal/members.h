#pragma once
// Several members of a JSON object found in one pass over it.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace jiv::graph_store {

/// Pointers to the members of `object` (an object's member list) named by
/// `keys`, in the order of `keys`, null for a missing one. One pass over the
/// object; keys are compared as views, so a length check comes first and no
/// literal is measured per member.
template <class Object, std::size_t N>
auto find_members(Object& object, const std::string_view (&keys)[N]) {
  using Value = std::remove_reference_t<decltype((object.begin()->second))>;
  std::array<Value*, N> found{};
  for (auto& m : object) {
    std::string_view k = m.first;
    for (std::size_t i = 0; i < N; ++i) {
      if (k == keys[i]) {
        found[i] = &m.second;
        break;
      }
    }
  }
  return found;
}

}  // namespace jiv::graph_store
