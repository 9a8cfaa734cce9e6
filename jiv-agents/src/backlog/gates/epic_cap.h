#pragma once
// The epic cap and the open-work load. A write may not leave an epic with more
// open children than the configured cap; an epic already over it (after the
// cap was lowered) is left alone until a write adds to it. The same counting
// gives the org board its list of epics with their open child counts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::epic_cap {

using graph_store::Json;
using graph_store::Rows;

/// `epic_max_open_children` of the backlog table of the config.toml beside
/// the store, when it is an integer above 0; else no cap.
std::optional<std::uint64_t> configured_cap(const std::filesystem::path& graph_path);

/// Whether the row is an open child in the cap's sense: not terminal and not
/// deferred, of any kind.
bool counts_open(const Json& row);

/// The open children of `epic_id` among the rows; an empty id counts nothing.
std::size_t open_child_count(const Rows& rows, std::string_view epic_id);

/// Passes (nothing) unless the write gives an epic a new open child that puts
/// it over the cap; then the refusal text. Without a cap it always passes.
std::optional<std::string> enforce(const Rows& before, const Rows& after, std::optional<std::uint64_t> cap);

/// Whether the rows a write moved, beside their stored twins, can give an epic
/// a new open child: when none can, the cap passes the write without counting.
bool moved_rows_can_trip(const Rows& twins, const Rows& moved);

/// One epic of the open-work load.
struct LoadRow {
  std::string id;
  std::uint64_t open_children = 0;
  bool full = false;
  /// {"id", "open_children", "full"}, in that order.
  Json to_json() const;
};

/// The candidate ids that are epics among the rows and have open children,
/// most open children first, ties by id.
std::vector<LoadRow> epic_load(const Rows& rows, const std::set<std::string>& candidates,
                               std::optional<std::uint64_t> cap);

}  // namespace jiv::backlog::epic_cap
