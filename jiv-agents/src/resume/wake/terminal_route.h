#pragma once
// Where the end of a unit of work that did not deliver is routed: the terminal
// row in the journals, the node's claim, the help request. Not built into this
// jiv-agents yet: a terminal is taken and nothing is routed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::terminal_route {

/// The ending run as the end of a session describes it.
struct TerminalRouteInput {
  std::optional<std::uint64_t> elapsed_minutes;
  std::filesystem::path cwd;
  std::string run;
  std::string reason;
  std::filesystem::path run_events;
  std::filesystem::path global_events;
  std::optional<std::string> node;
  std::optional<std::string> postmortem;
  std::optional<std::string> claim_key;
  std::optional<std::string> claim_holder;
};

/// The help class a routed terminal was filed under; none while nothing is routed.
std::optional<std::string> route_terminal(const TerminalRouteInput& input);

}  // namespace jiv::terminal_route
