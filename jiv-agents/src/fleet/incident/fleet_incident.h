#pragma once
// The fleet breaker: `fleet-stop.json` in the agents home says whether a fleet
// incident stop holds, and which kinds of work it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jiv::fleet_incident {

/// The breaker file's record as the spawn path reads it.
struct IncidentRecord {
  std::string state = "clear";              ///< "stopped" or "clear"
  std::uint64_t generation = 0;             ///< bumped by each stop
  std::string reason;                       ///< the operator's reason text
  std::vector<std::string> scopes;          ///< held scopes; empty holds the defaults
  std::optional<std::uint64_t> expires_at;  ///< epoch seconds after which a stop lapses

  /// True when the record holds `scope` ("spawns", "tests", "loops" when none are named).
  bool holds_scope(const std::string& scope) const;
};

struct Clear {
  IncidentRecord record;
};
struct Stopped {
  IncidentRecord record;
};
struct Unreadable {
  std::string error;
};
/// What the breaker says now.
using Verdict = std::variant<Clear, Stopped, Unreadable>;

/// Reads `fleet-stop.json` in the agents home; no file is clear.
Verdict verdict();

/// The verdict of a record's text at `now_secs`.
Verdict verdict_of_text(const std::string& text, std::uint64_t now_secs);

}  // namespace jiv::fleet_incident
