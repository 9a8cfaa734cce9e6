#pragma once
// Parking held mail and the parked runner that sends it once the gate opens.
// One runner works a session's park directory at a time: it holds an
// exclusive lock on "runner.pid" while it runs, so a second one started at the
// same instant exits at once and no payload is sent twice.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mail/inject/mail_gate.h"

namespace jiv::mail_hold {

/// Parks a payload for the session the token names and makes sure a runner
/// runs: the parked line, or an exit code (1 or 3) after a message on stderr.
std::variant<std::string, int> park_payload_inner(std::string_view token, std::string_view payload,
                                                  const GateSeams& seams = system_seams());

/// `park_payload_inner` with the parked line on stdout; the exit code.
int park_payload(std::string_view token, std::string_view payload);

/// The parked-verdict JSON for a gate decision, parking the payload when the
/// decision says to; none when nothing was parked.
std::optional<std::string> gate_parked_line(const GateDecision& d, std::string_view token, std::string_view payload,
                                            const GateSeams& seams = system_seams());

/// Where the runner reaches outside itself; tests hand in their own.
struct RunnerSeams {
  GateSeams gate = system_seams();
  /// Waits between cycles.
  std::function<void(std::chrono::seconds)> sleep;
  /// Sends one payload through the front end: none on success, else why not.
  std::function<std::optional<std::string>(std::string_view token, std::string_view payload)> send;
};

/// The seams of the running system: a real sleep and the front end's mail send.
RunnerSeams runner_system_seams();

/// The parked runner of the session the token names: 0, or 3 when no row matches.
int run_parked(std::string_view token, const RunnerSeams& seams = runner_system_seams());

}  // namespace jiv::mail_hold
