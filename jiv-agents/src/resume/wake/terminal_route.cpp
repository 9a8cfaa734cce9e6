#include "resume/wake/terminal_route.h"

namespace jiv::terminal_route {

std::optional<std::string> route_terminal(const TerminalRouteInput&) {
  // Nothing journals the terminal row, releases the claim or asks for help yet;
  // the caller goes on as it does after any non-fatal routing failure.
  return std::nullopt;
}

}  // namespace jiv::terminal_route
