#pragma once
// The node filter of every backlog row query and typed API read.

#include <optional>
#include <string>
#include <vector>

#include "graph/model/model.h"

namespace jiv::backlog::api {

/// Every member optional; an absent member constrains nothing.
struct NodeFilter {
  std::optional<std::vector<std::string>> id_in;      ///< id or slug, ASCII case folded
  std::optional<std::string> project;                 ///< exact project
  std::optional<std::vector<std::string>> status_in;  ///< status words; an unknown word matches nothing
  std::optional<std::string> state_type;              ///< "open", "unstarted", "started", "completed", "canceled"
  std::optional<std::string> parent;                  ///< exact parent id
  std::optional<std::string> label;                   ///< one of the node's tags, exactly
  std::optional<bool> claimed;                        ///< whether the claim has a holder
  std::optional<std::string> session_id;              ///< a session record's session id

  /// True when all eight members are absent.
  bool is_empty() const;
};

/// True when the node passes every present member, tested in member order.
bool filter_matches(const model::Node& node, const NodeFilter& filter);

}  // namespace jiv::backlog::api
