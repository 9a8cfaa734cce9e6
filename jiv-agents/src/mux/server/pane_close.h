#pragma once
// The two journal rows that record the end of a pane and of the server, in the
// agents' events journal, keys in a fixed order and unknown facts as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::mux_server::pane_close {

/// A closed pane: its session, pane, workspace, cause ("operator" or
/// "viewer_died"), the close message, and what the registry row bound to it said.
json_text::Json pane_closed_row(std::string_view session, uint64_t pane, uint64_t squad, std::string_view cause,
                                std::string_view reason, const std::optional<std::string>& name,
                                const std::optional<std::string>& harness_session,
                                const std::optional<std::string>& harness, std::string_view ts);

/// The server's stop with its reason and the panes still open.
json_text::Json server_stopped_row(std::string_view session, std::string_view cause, uint64_t panes,
                                   std::string_view ts);

/// The rows' stamp: the UTC time now in whole seconds.
std::string now_stamp();

}  // namespace jiv::mux_server::pane_close
