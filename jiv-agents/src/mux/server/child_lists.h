#pragma once
// The weighted child lists that turn layout specs into trees and live trees back
// into specs. Each keeps the order of its source; what a child's node becomes is
// the caller's conversion, and whether the result is normalised is the caller's too.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server::child_lists {

/// A spec split's children with their weights as given; the first child that
/// does not convert fails the whole list, and the rest are not converted.
Result<std::vector<tree::Child>, std::string> from_spec(
    const std::vector<proto::LayoutTreeChild>& entries,
    const std::function<Result<tree::Node, std::string>(const proto::LayoutTreeSpec&)>& convert);

/// A validated spec split's children as shares of the split's weights; every
/// child gets `fallback` when the weights do not sum to something positive.
std::vector<tree::Child> realised(const std::vector<proto::LayoutTreeChild>& entries, float fallback,
                                  const std::function<tree::Node(const proto::LayoutTreeSpec&)>& realise);

/// A live branch's children as spec entries: negative weights count as 0, the
/// rest become shares, and equal shares when nothing positive is left.
std::vector<proto::LayoutTreeChild> captured(const std::vector<tree::Child>& children,
                                             const std::function<proto::LayoutTreeSpec(const tree::Node&)>& capture);

/// One leaf per (weight, pane) pair; the shorter list sets the count.
std::vector<tree::Child> pane_row(const std::vector<float>& weights, const std::vector<tree::PaneId>& panes);

/// One leaf per weight for the consecutive ids `first`, `first + 1`, … (at most `count`).
std::vector<tree::Child> leaf_row(const std::vector<float>& weights, tree::PaneId first, uint64_t count);

/// The children with their weights unchanged and their nodes substituted.
std::vector<tree::Child> substituted(const std::vector<tree::Child>& children,
                                     const std::function<tree::Node(const tree::Node&)>& substitute);

}  // namespace jiv::mux_server::child_lists
