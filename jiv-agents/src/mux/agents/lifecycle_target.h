#pragma once
// Which agent a lifecycle command from the sideline means: the client names the
// row as it sees it (its label, and for stop and remove its harness session and
// pane), and the server answers with one registry row, one pane of its own, or a
// sentence that says why nothing answered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents::lifecycle_target {

/// A registry row the verbs act on by its name, or a plain pane of this server.
using Target = std::variant<const agents_view::RegistryAgent*, uint64_t>;

/// The server's panes by id, each with the label its row shows (none: unlabelled).
using PaneLabels = std::map<uint64_t, std::optional<std::string>>;

/// The row a session id names when exactly one row carries it, else the one row
/// of that label, else the pane of that id when it still shows the label; the
/// refusal names what was searched.
Result<Target, std::string> resolve_target(const std::vector<agents_view::RegistryAgent>& rows, const PaneLabels& panes,
                                           std::string_view label, const std::optional<std::string>& session_id,
                                           std::optional<uint64_t> pane_id);

/// "no such agent: {label} - searched the registry by session id and by label
/// [, and the pane table by pane id N [(reason)]]; nothing answered".
std::string nothing_answered(std::string_view label, std::optional<uint64_t> pane_id,
                             std::optional<std::string_view> reason);

}  // namespace jiv::mux_agents::lifecycle_target
