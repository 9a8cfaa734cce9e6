#pragma once
// The backlog lane's queue of a snapshot: the eligible nodes as cards, ordered,
// cut to the lane's length with the head marked, and counted per column over
// every eligible node.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/records/records.h"

namespace jiv::backlog_view {

struct Queue {
  std::vector<proto::BacklogCard> cards;
  std::vector<std::pair<std::string, std::size_t>> lane_counts;  ///< by column order, then name
  bool stale = false;
  bool operator==(const Queue&) const = default;
};

/// Node id to claim holder.
using LiveClaims = std::map<std::string, std::string>;

/// The queue of a snapshot text (nodes under "entries", else "nodes"); nothing
/// when the text is not JSON or holds no node array. No claims means no sweep;
/// no scope means every project.
std::optional<Queue> derive_queue(std::string_view snapshot, const std::optional<LiveClaims>& claims,
                                  const std::optional<std::set<std::string>>& projects);

}  // namespace jiv::backlog_view
