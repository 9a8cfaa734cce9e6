#pragma once
// The node detail's selectable rows: the links of a node view, then its sessions.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "board/backlog_model/records.h"

namespace jiv::client::node_detail {

/// A link to another node, by its id.
struct SelLink {
  std::string node;
  bool operator==(const SelLink&) const = default;
};
/// A session of the node, by its index in the view's sessions.
struct SelSession {
  size_t index = 0;
  bool operator==(const SelSession&) const = default;
};
using Sel = std::variant<SelLink, SelSession>;

/// The links (parent, children, contained, blocked by, blocks, related) then every session index.
std::vector<Sel> sel_list(const backlog_model::NodeView& v);

}  // namespace jiv::client::node_detail
