#pragma once
// The rows the agents event journal gets when a portal seat opens or closes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::mux_server::portal_journal {

/// `{ts, type: "portal_opened", source: "daemon", data: {mux_session, portal, row_key, seat}}`;
/// `seat` is the viewer pane's id.
json_text::Json portal_opened_row(std::string_view session, uint8_t seat, std::string_view row_key, uint64_t viewer,
                                  std::string_view ts);
/// `{ts, type: "portal_closed", source: "daemon", data: {mux_session, portal, row_key, cause}}`.
json_text::Json portal_closed_row(std::string_view session, uint8_t seat, std::string_view row_key,
                                  std::string_view cause, std::string_view ts);

}  // namespace jiv::mux_server::portal_journal
