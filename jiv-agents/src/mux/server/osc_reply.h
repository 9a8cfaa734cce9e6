#pragma once
// The colour queries programs ask their terminal (OSC 4 palette slots, OSC 10
// foreground, OSC 11 background) and the answers a pane gets from its theme when
// no client terminal is there to answer them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::theme {
struct Theme;
}

namespace jiv::mux_server::osc_reply {

struct Query {
  uint8_t code = 0;              ///< 4, 10 or 11
  std::optional<uint8_t> index;  ///< the palette slot of code 4
  bool operator==(const Query&) const = default;
};

/// The queries of one chunk in order; a query not terminated inside the chunk ends the scan.
std::vector<Query> queries(std::string_view bytes);
/// The replies the theme can give, each closed by ESC backslash; empty when it has no colour for any.
std::string reply(const std::vector<Query>& queries, const theme::Theme& theme);

}  // namespace jiv::mux_server::osc_reply
