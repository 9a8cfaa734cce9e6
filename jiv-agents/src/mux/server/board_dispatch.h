#pragma once
// The board's one-step verbs on a node (float it to the top of its column, defer
// it, end its mission) applied through the store keeper, worded as the notice
// the operator sees.

#include <filesystem>
#include <string>
#include <string_view>

#include <optional>
#include <utility>
#include <vector>

#include "mux/records/records.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_server {

/// The verb's name in notices: "float to top", "defer", "end mission".
std::string_view backlog_verb_label(proto::BacklogVerb verb);

/// Runs the verb on `node` of the graph at `graph`; the store's own line on
/// success, else "{label} {node}: {why}". Blocks on the store.
std::string run_backlog_verb(const std::filesystem::path& graph, const std::string& node, proto::BacklogVerb verb);

/// The registry row working `node`: the first live row without a pane whose
/// directory's last component is the node, or whose name holds the node as a
/// whole word; one with an attach id wins. (attach id, row name).
std::optional<std::pair<std::optional<std::string>, std::string>> node_registry_row(
    const std::vector<mux_agents::RegistryAgent>& rows, const std::string& node);

}  // namespace jiv::mux_server
