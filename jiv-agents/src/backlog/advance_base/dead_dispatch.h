#pragma once
// Repeated dead dispatches: a node whose workers keep being reaped without
// finishing it is deferred once its failure streak reaches the configured
// limit, and no further worker is put on it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::backlog::advance {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

/// The failure event types read from each journal, in order.
const std::vector<std::string>& failure_event_types();
/// "auto-deferred" or "defer-failed" when the node reached its limit, else none.
std::optional<std::string> refuse_repeated_dead_dispatch(const std::string& node_id,
                                                         const std::optional<fs::path>& project_root);
/// The merged history of the failure events of the state root's, the agents
/// home's and the project's journals.
std::vector<Json> read_failure_events(const std::optional<fs::path>& project_root);
/// One journal's envelopes of `types`, from its store, else its file (unfiltered).
std::vector<Json> read_events_types(const fs::path& journal, const std::vector<std::string>& types);
/// The journals' lists as one `ts`-ordered list, each envelope counted as often
/// as the journal holding it most often holds it.
std::vector<Json> merge_event_histories(const std::vector<std::vector<Json>>& lists);
/// (node id, is-reset) of a failure or reset row; none for any other row.
std::optional<std::pair<std::string, bool>> classify_streak_row(const Json& row);
/// The node's failures since its newest reset, counted from the newest row.
std::int64_t consecutive_failures(const std::string& node_id, const std::vector<Json>& rows);

}  // namespace jiv::backlog::advance
