/*
 * Builds flat lists of weighted children by walking the source once in order and handing each node
 * or spec to a callback, so descent into nested splits is left to that callback. The functions
 * share no state and do not call one another. Two of them first sum the weights to turn them into
 * shares; the others copy weights untouched.
 */
#include "mux/server/child_lists.h"

#include <algorithm>

namespace jiv::mux_server::child_lists {

Result<std::vector<tree::Child>, std::string> from_spec(
    const std::vector<proto::LayoutTreeChild>& entries,
    const std::function<Result<tree::Node, std::string>(const proto::LayoutTreeSpec&)>& convert) {
  std::vector<tree::Child> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto node = convert(e.tree);
    // Returning here discards the children already built, so the caller gets a complete list or
    // just the error.
    if (!node) return Err(node.error());
    out.push_back(tree::Child{e.weight, std::move(*node)});
  }
  return out;
}

std::vector<tree::Child> realised(const std::vector<proto::LayoutTreeChild>& entries, float fallback,
                                  const std::function<tree::Node(const proto::LayoutTreeSpec&)>& realise) {
  // Weights 1 and 3 sum to 4 and become 0.25 and 0.75; testing the sum first avoids dividing by
  // zero.
  double sum = 0;
  for (const auto& e : entries) sum += e.weight;
  std::vector<tree::Child> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back(tree::Child{sum > 0 ? static_cast<float>(e.weight / sum) : fallback, realise(e.tree)});
  return out;
}

std::vector<proto::LayoutTreeChild> captured(const std::vector<tree::Child>& children,
                                             const std::function<proto::LayoutTreeSpec(const tree::Node&)>& capture) {
  double sum = 0;
  // The clamp here must match the one in the division: {2, -1, 2} sums to 4 and gives 0.5, 0, 0.5.
  for (const auto& c : children) sum += std::max(c.weight, 0.0f);
  std::vector<proto::LayoutTreeChild> out;
  out.reserve(children.size());
  for (const auto& c : children) {
    const float w = sum > 0 ? static_cast<float>(std::max(c.weight, 0.0f) / sum)
                            : 1.0f / static_cast<float>(children.size());
    out.push_back(proto::LayoutTreeChild{w, capture(c.node)});
  }
  return out;
}

std::vector<tree::Child> pane_row(const std::vector<float>& weights, const std::vector<tree::PaneId>& panes) {
  const size_t n = std::min(weights.size(), panes.size());
  std::vector<tree::Child> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(tree::Child{weights[i], tree::Node::leaf(panes[i])});
  return out;
}

std::vector<tree::Child> leaf_row(const std::vector<float>& weights, tree::PaneId first, uint64_t count) {
  // Compared in 64 bits, so a large count is not narrowed before the minimum is taken.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(weights.size(), count));
  std::vector<tree::Child> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(tree::Child{weights[i], tree::Node::leaf(first + i)});
  return out;
}

std::vector<tree::Child> substituted(const std::vector<tree::Child>& children,
                                     const std::function<tree::Node(const tree::Node&)>& substitute) {
  std::vector<tree::Child> out;
  out.reserve(children.size());
  for (const auto& c : children) out.push_back(tree::Child{c.weight, substitute(c.node)});
  return out;
}

}  // namespace jiv::mux_server::child_lists
