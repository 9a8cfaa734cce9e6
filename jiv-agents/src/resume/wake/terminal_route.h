#pragma once
// Where the end of a unit of work that did not deliver is routed, once per run
// and reason: the reason classified against earlier sessions on the node into a
// help class and rung, one "blocked" terminal row in the run's journal and the
// global one, the terminal handed to the help router, the node's claim released
// when the router answers with an instruction, and a "terminal pair" row when
// another run already ended terminally on the same node. Nothing here fails
// its caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "journal/event_rows/event_rows.h"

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

/// An earlier session on the node: its session id and termination reason.
using Prior = std::pair<std::string, std::string>;

/// The class and rung of a reason against the priors, and whether a pair may
/// follow; none for a reason that is not routed.
struct Classified {
  event_rows::HelpClass help_class = event_rows::HelpClass::unclassified;
  std::uint64_t rung = 0;
  bool pair_allowed = true;
};
std::optional<Classified> classify(const std::string& reason, const std::vector<Prior>& priors);

/// The whole route: the class used, or none when the reason is not routed or the
/// run's terminal row already exists.
std::optional<event_rows::HelpClass> route_terminal(const TerminalRouteInput& input);

/// The evidence text of the run's terminal.
std::string terminal_evidence(const TerminalRouteInput& input);

/// Builds a terminal row and appends it to the run's journal, then the global one.
void append_terminal_row(const TerminalRouteInput& input, event_rows::HelpClass help_class, const std::string& reason,
                         std::uint64_t rung, const std::string& turn, const std::string& evidence);

/// True when either journal holds a "blocked" row of this run with this turn key.
bool terminal_row_exists(const TerminalRouteInput& input, const std::string& turn);

/// The priors of the node among the ledger rows, in ledger order.
std::vector<Prior> ledger_priors(const TerminalRouteInput& input, const nlohmann::ordered_json& ledger);

}  // namespace jiv::terminal_route
