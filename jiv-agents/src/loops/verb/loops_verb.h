#pragma once
// `jiv-agents loops`: whether the control plane's loops are paused (`paused`,
// `status`), stopping and restarting all of them at once through the fleet
// breaker (`pause-all`, `resume-all`, which also hold and release the pausing
// session's mail), and the table of scheduled loops (`table`).

#include <span>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "fleet/incident/fleet_incident.h"

namespace jiv::loops_verb {

using Words = std::span<const std::string>;

/// An action's answer: the action word and its object; an object holding
/// `error` is a refusal.
using Answer = std::pair<std::string, nlohmann::ordered_json>;

/// An exit code (its message already on stderr), or the action's answer.
using Decision = std::variant<int, Answer>;

/// Dispatches on the action word; never prints to stdout.
Decision decide_loops(Words args);

/// The status object of a fleet record under `state_word`.
nlohmann::ordered_json machine_status(const fleet_incident::IncidentRecord& record, const std::string& state_word);

/// The whole verb over the words after `loops`; the exit code.
int run_loops(Words args);

}  // namespace jiv::loops_verb
