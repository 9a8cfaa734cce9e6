#pragma once
// The harness sessions the backlog has finished with: sessions recorded on a
// node that is done, merged or completed. A restore brings none of them back.

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::backlog_view {

/// (harness, session id).
using DoneSessions = std::set<std::pair<std::string, std::string>>;

/// The backlog graph the mux reads: `JIV_GRAPH_JSON` when set, else the store's own place.
std::filesystem::path graph_path();

/// The sessions of the finished nodes among `nodes`: a node whose status
/// (`status`, else `_status`) is "done", whose `merge_status` is "merged", or
/// that has a non-empty `completed_at`, gives each of its `sessions` that names
/// both a `harness` and a `session_id` as texts.
DoneSessions done_session_ids_in(const std::vector<nlohmann::ordered_json>& nodes);

/// The finished sessions of the graph at `graph_path()`; none when it cannot be read.
DoneSessions done_session_ids();

}  // namespace jiv::backlog_view
