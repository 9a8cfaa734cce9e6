/*
 * Builds layout trees from nested braces so that tests can write a whole tree inline; weights pass
 * through unchanged, neither normalised nor rescaled to one.
 */
#pragma once
// Short builders of layout trees for tests.

#include <utility>
#include <vector>

#include "mux/tree/tree.h"

namespace jiv::tree::testing {

inline Node L(PaneId id) { return Node::leaf(id); }

inline Node B(Axis a, std::vector<std::pair<float, Node>> kids) {
  std::vector<Child> cs;
  for (auto& [w, n] : kids) cs.push_back(Child{w, std::move(n)});
  return Node::branch(a, std::move(cs));
}

inline constexpr Axis H = Axis::Horizontal;
inline constexpr Axis V = Axis::Vertical;

}  // namespace jiv::tree::testing
