#pragma once
// The two refusals of the workspace restore verb that need no server state: a
// refused row as such, and a Codex member that runs on a route other than
// openai, which only the agents' own resume puts back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mux/records/records.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_server::restore_route_gate {

using proto::RestoreRow;

/// A refused row: squad 0, no portal, pane, tab or notice.
RestoreRow refused_row(std::string member, std::optional<std::string> harness, std::string reason);

/// The refusal of a Codex member whose row runs on a route other than openai.
std::optional<std::string> member_routed_codex_refusal(const agents_view::RegistryAgent& row, std::string_view member);

}  // namespace jiv::mux_server::restore_route_gate
