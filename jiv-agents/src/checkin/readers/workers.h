#pragma once
// How a lead's workers stand, from the fleet's top payload: how many there are,
// which has been longest in its status and how many subagents are active; and
// the quiet workers of the team's scope, each with the last report it wrote.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "checkin/readers/questions.h"

namespace jiv::lead_answers {

/// The payload's `workers`, when its `predicate` is a non-blank text; else
/// "the top payload carries no positive predicate". The pointer is into `payload`.
Result<const Json*, std::string> payload_workers(const Json& payload);

/// `live_workers`, `oldest_worker_seen` ("{age}s {label}") and `live_subagents`.
ValueOrError workers_summary(const Json& payload);

/// The node ids the team's scope covers in the backlog at `graph`, at the
/// team's role level; "team level unresolved" without one.
Result<NodeIds, std::string> scope_node_ids(const std::filesystem::path& graph, const std::filesystem::path& cwd,
                                            std::string_view scope, std::optional<std::int64_t> level);
/// The same over the graph's rows already read, or the text of why they
/// could not be (after "graph unreadable: ").
Result<NodeIds, std::string> scope_node_ids_in(const Result<const std::vector<Json>*, std::string>& rows,
                                               const std::filesystem::path& cwd, std::string_view scope,
                                               std::optional<std::int64_t> level);

/// A worker's last report by its name, or why there is none.
using LastReport = std::function<Result<std::string, std::string>(const std::string& name)>;

/// The quiet workers of the scope (`quiet`, `read`, and at most 25 `rows` of
/// `worker`, `node` and `line`); without a payload "the workers reading failed;
/// quiet workers are unreadable".
ValueOrError quiet_reading(const Json* payload, const NodeIds& node_ids, const LastReport& last_report);

/// The page lines of the "quiet_workers" reading.
std::vector<std::string> quiet_lines(const std::vector<Reading>& readings);

}  // namespace jiv::lead_answers
